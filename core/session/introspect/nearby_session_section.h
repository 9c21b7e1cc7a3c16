// The "nearby_session" section: transfer sessions (senders, receivers,
// outbound sends still negotiating) and the rows of the `peer_transfer` table.
//
// Transfer sessions register a provider that fills NearbySessionRead: under
// "send_sessions lock" each sender with, when its state lock could be taken
// at once (tried, never waited for; a poisoned one counts as not taken), its
// state and rung name; the sessions of every registered receiver (receivers
// in list order, each one's sessions in its map order) with the counts read
// under "completed lock" and then "failed lock"; the ids under
// "active_outbound_send_ids lock". The table rows come from the core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/sm/peer_transfer_table.h"

namespace qv::introspect {

struct SenderStateRead {
  std::uint8_t state = 0;  // the sender's state number, 0 to 7
  std::string rung;        // the data rung's own name
};

struct SendSessionRead {
  std::string session_id;
  std::optional<SenderStateRead> sender;  // none: the sender's state lock was held
};

struct ReceiveSessionRead {
  std::string session_id;
  std::uint64_t completed_files = 0;
  std::uint64_t failed_files = 0;
};

struct NearbySessionRead {
  std::vector<SendSessionRead> send_sessions;
  std::vector<ReceiveSessionRead> receive_sessions;
  std::vector<std::string> outbound_negotiating;  // the active outbound send ids
};

using PeerTransferRowsRead = std::vector<std::pair<sm::PeerTransferKey, sm::PeerTransferRow>>;

// State 0 is "negotiating", 1 to 3 "transferring", 4 and above "ended".
std::string_view fold_sender_state(std::uint8_t state);

// {"name":"nearby_session","outbound_negotiating":[...],
//  "peer_transfers":[{"peer","phase","role","session_id","since_ms"}],
//  "receive_sessions":[{"completed_files","failed_files","session_id"}],
//  "send_sessions":[{"rung","session_id","state"} or {"session_id","state":"busy"}]}
// Peer-transfer session ids are cut to 12 characters (null when empty), every
// other id to 16.
nlohmann::json nearby_session_section(const NearbySessionRead& read, const PeerTransferRowsRead& peer_transfers);

}  // namespace qv::introspect
