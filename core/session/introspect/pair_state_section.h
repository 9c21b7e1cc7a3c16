// The "pair_state" section: the pair-state engine's strike tracker and outbox.
//
// The engine registers a provider that fills PairStateRead: the strike
// tracker copied under "strike tracker lock", the outbox copied under "outbox
// lock", then `outbox_pending_count` for the same instant under a second
// acquisition of "outbox lock". This builder keeps only live outbox entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::introspect {

enum class OutboxNoticeKind : std::uint8_t { Unpair = 0, PairCheck = 1, PairAck = 2 };
// "unpair", "pair-check" or "pair-ack".
std::string_view outbox_notice_kind_name(OutboxNoticeKind kind);

struct OutboxNoticeRead {
  OutboxNoticeKind kind = OutboxNoticeKind::Unpair;
  std::uint64_t queued_at_ms = 0;  // monotonic
};

struct OutboxPeerRead {
  std::string peer;
  std::vector<OutboxNoticeRead> notices;  // queue order
};

struct StrikeRead {
  std::string peer;
  std::uint32_t strikes = 0;
};

struct PairStateRead {
  std::vector<StrikeRead> strikes;
  std::vector<OutboxPeerRead> outbox;
  std::uint64_t outbox_entry_lifetime_ms = 0;
  std::uint64_t pending_signals = 0;  // outbox_pending_count at the section's instant
};

// An entry counts while its age (now - queued, 0 when queued after now) is
// strictly less than the lifetime.
bool outbox_notice_live(const OutboxNoticeRead& notice, std::uint64_t now_ms, std::uint64_t lifetime_ms);

// {"name":"pair_state","outbox_peers":[{"peer","pending_kinds"}],
//  "outbox_pending_peers","outbox_pending_signals","strike_peers":[{"peer","strikes"}]}
// `now_ms` is the one monotonic instant taken for the whole section.
nlohmann::json pair_state_section(const PairStateRead& read, std::uint64_t now_ms);

}  // namespace qv::introspect
