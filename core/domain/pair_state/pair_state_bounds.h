// Every bound of the pair-state protocol, the friend ask and the control-seal
// caches in one value, so tests shorten or step them on a manual clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::pair_state {

struct PairStateBounds {
  // A queued notice older than this is dropped unsent.
  std::uint64_t notice_lifetime_ms = 86'400'000;
  // The least time between two pair-checks to one peer.
  std::uint64_t check_floor_ms = 30'000;
  // Most peers the strike, heartbeat and outbox tables hold.
  std::size_t max_peers = 256;
  // An answer matches an outgoing friend ask only while it is younger.
  std::uint64_t ask_answer_ms = 300'000;
  // A friend-ask entry whose asks are all this old (or absent) is pruned.
  std::uint64_t ask_prune_ms = 600'000;
  // Most control-seal contexts cached per peer.
  std::size_t max_contexts = 4;
  // How far ahead of this device's clock a seal-salt advert's `fresh` may lie.
  std::uint64_t advert_ahead_ms = 86'400'000;
};

}  // namespace qv::pair_state
