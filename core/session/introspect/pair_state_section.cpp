/*
 * Reports the strike counts and the outbox notices that are still live at one given instant. The
 * same `now_ms` is used for every notice, so two notices queued together cannot be judged
 * differently within a section. Peers left without a live notice are dropped.
 */
#include "core/session/introspect/pair_state_section.h"

#include <nlohmann/json.hpp>

#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/snapshot/snapshot_values.h"

namespace qv::introspect {

namespace snap = obs::snapshot;

std::string_view outbox_notice_kind_name(OutboxNoticeKind kind) {
  switch (kind) {
    case OutboxNoticeKind::Unpair: return "unpair";
    case OutboxNoticeKind::PairCheck: return "pair-check";
    case OutboxNoticeKind::PairAck: return "pair-ack";
  }
  return "unpair";
}

bool outbox_notice_live(const OutboxNoticeRead& notice, std::uint64_t now_ms, std::uint64_t lifetime_ms) {
  // The comparison guards an unsigned subtraction: queued at 6000 with now at 5000 would wrap to a
  // huge age and look expired, whereas here the age is 0.
  const std::uint64_t age = now_ms > notice.queued_at_ms ? now_ms - notice.queued_at_ms : 0;
  return age < lifetime_ms;
}

nlohmann::json pair_state_section(const PairStateRead& read, std::uint64_t now_ms) {
  nlohmann::json strikes = nlohmann::json::array();
  for (const auto& s : read.strikes) strikes.push_back({{"peer", snap::short_id(s.peer)}, {"strikes", s.strikes}});

  nlohmann::json outbox = nlohmann::json::array();
  for (const auto& p : read.outbox) {
    nlohmann::json kinds = nlohmann::json::array();
    for (const auto& n : p.notices) {
      if (outbox_notice_live(n, now_ms, read.outbox_entry_lifetime_ms)) kinds.push_back(outbox_notice_kind_name(n.kind));
    }
    if (kinds.empty()) continue;
    outbox.push_back({{"peer", snap::short_id(p.peer)}, {"pending_kinds", std::move(kinds)}});
  }

  nlohmann::json section = nlohmann::json::object();
  // The size has to be taken before the next line moves the array away. It counts peers that kept
  // a live notice, not all peers in the read.
  section["outbox_pending_peers"] = outbox.size();
  section["outbox_peers"] = std::move(outbox);
  // Copied from the read, not recounted from the notices kept above.
  section["outbox_pending_signals"] = read.pending_signals;
  section["strike_peers"] = std::move(strikes);
  return snap::snapshot_section(snap::kPairState, std::move(section));
}

}  // namespace qv::introspect
