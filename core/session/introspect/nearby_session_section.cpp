/*
 * Builds the transfer section from two separate reads: the provider's session lists and the core's
 * peer-transfer rows. Each input list becomes its own JSON array in input order, and the arrays
 * are moved into one object for wrapping. The code takes no locks; a sender whose state could not
 * be read arrives as an empty optional and becomes a shorter row.
 */
#include "core/session/introspect/nearby_session_section.h"

#include <nlohmann/json.hpp>

#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/snapshot/snapshot_values.h"

namespace qv::introspect {

namespace snap = obs::snapshot;

namespace {

std::string_view role_label(sm::PeerTransferRole r) {
  switch (r) {
    case sm::PeerTransferRole::Sender: return "Sender";
    case sm::PeerTransferRole::Receiver: return "Receiver";
  }
  // Covers a value outside the two enumerators, so control never runs off the end of the function.
  return "Sender";
}

}  // namespace

std::string_view fold_sender_state(std::uint8_t state) {
  if (state == 0) return "negotiating";
  // Relies on 0 having been taken above, so this test means 1 to 3.
  if (state <= 3) return "transferring";
  return "ended";
}

nlohmann::json nearby_session_section(const NearbySessionRead& read, const PeerTransferRowsRead& peer_transfers) {
  nlohmann::json sends = nlohmann::json::array();
  for (const auto& s : read.send_sessions) {
    if (s.sender) {
      sends.push_back({{"rung", s.sender->rung},
                       {"session_id", snap::short_id(s.session_id)},
                       {"state", fold_sender_state(s.sender->state)}});
    } else {
      // A busy row has no "rung" key at all, so a reader of the output has to check "state" before
      // expecting one.
      sends.push_back({{"session_id", snap::short_id(s.session_id)}, {"state", snap::busy()}});
    }
  }
  nlohmann::json receives = nlohmann::json::array();
  for (const auto& r : read.receive_sessions) {
    receives.push_back({{"completed_files", r.completed_files},
                        {"failed_files", r.failed_files},
                        {"session_id", snap::short_id(r.session_id)}});
  }
  nlohmann::json outbound = nlohmann::json::array();
  for (const auto& id : read.outbound_negotiating) outbound.push_back(snap::short_id(id));

  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [key, row] : peer_transfers) {
    // The phase name comes from the state machine's own `state_name`, and `entered` is passed on
    // unchanged, so a negative time stays negative.
    rows.push_back({{"peer", snap::short_id(key.peer)},
                    {"phase", sm::state_name(row.state)},
                    {"role", role_label(key.role)},
                    {"session_id", key.session.empty() ? nlohmann::json(nullptr)
                                                       : nlohmann::json(snap::short_session_id(key.session))},
                    {"since_ms", row.entered}});
  }
  nlohmann::json section = {{"outbound_negotiating", std::move(outbound)},
                            {"peer_transfers", std::move(rows)},
                            {"receive_sessions", std::move(receives)},
                            {"send_sessions", std::move(sends)}};
  return snap::snapshot_section(snap::kNearbySession, std::move(section));
}

}  // namespace qv::introspect
