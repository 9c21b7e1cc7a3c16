// The lane heal: when the receiver serves another trust lane than the one
// this device opened (it thinks the peer is a friend where this device thinks
// same-account, or the reverse), refresh roster, friends and friend keys once
// and run the ladder again, but only when the refresh changed this device's
// view of the peer. A per-peer cooldown keeps the heal from asking the server
// too often.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/capped_ordered_map.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/services/sessions/session_types/send_listener.h"

namespace qv::nearby {

class NearbyHost;

// Kind 0 same-account (with the own account id text), 1 friend (with the
// friend's account), 2 paired (no text).
struct PeerTrustSnapshot {
  std::uint8_t kind = 0;
  std::string text;
  friend bool operator==(const PeerTrustSnapshot&, const PeerTrustSnapshot&) = default;
};
std::optional<PeerTrustSnapshot> lane_heal_peer_kind(NearbyHost& host, std::string_view peer);

// Peer -> Unix seconds of its last heal, a bounded recency map.
class HealCooldowns {
 public:
  explicit HealCooldowns(std::size_t capacity = 256) : last_("heal cooldowns lock", capacity) {}
  // True when a heal may run now (under 30 s since the last: false), and
  // records now when it may.
  bool take(std::string_view peer, std::uint64_t now_s);

 private:
  NamedMutex<CappedOrderedMap<std::uint64_t>> last_;
};

// Three independent steps, each logged at debug on failure: the roster and
// key chain, the friend graph, the peer's friend account's keys.
void run_lane_heal(NearbyHost& host, std::string_view peer);

// Runs `ladder` once; on a trust-lane mismatch tells the listener the path
// dropped ("tier-mismatch") and restored, heals (unless in cooldown) and runs
// it once more when the peer's trust snapshot changed. Otherwise the first
// mismatch error comes back.
Result<sessions::SendSessionHandle> run_with_lane_heal(NearbyHost& host, HealCooldowns& cooldowns,
                                                       std::string_view peer, std::string_view session_id_text,
                                                       const std::shared_ptr<sessions::SendListener>& listener,
                                                       const std::function<Result<sessions::SendSessionHandle>()>& ladder);

}  // namespace qv::nearby
