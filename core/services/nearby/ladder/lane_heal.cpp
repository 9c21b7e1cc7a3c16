/*
 * Wraps a ladder run so that a trust-lane mismatch can be repaired once. The peer's trust snapshot
 * is taken before the first run and again after the refresh, and only a difference between them
 * earns a second run. The cooldown limits the refresh, not the comparison.
 */
#include "core/services/nearby/ladder/lane_heal.h"

#include "core/obs/log.h"
#include "core/services/nearby/ladder/rung_error_class.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/nearby_log_internal.h"

namespace qv::nearby {

namespace detail_lane_heal {

constexpr std::uint64_t kHealCooldownS = 30;
constexpr std::string_view kTierMismatch = "tier-mismatch";

}  // namespace detail_lane_heal
using namespace detail_lane_heal;

// An unknown tier, or a friend tier without a known account, gives no snapshot. Two missing
// snapshots compare equal, so they lead to no retry.
std::optional<PeerTrustSnapshot> lane_heal_peer_kind(NearbyHost& host, std::string_view peer) {
  const auto tier = host.peer_tier(peer);
  if (!tier) return std::nullopt;
  switch (*tier) {
    case 0: return PeerTrustSnapshot{0, host.own_account_id()};
    case 1: {
      auto account = host.friend_account_of_device(peer);
      if (!account) return std::nullopt;
      return PeerTrustSnapshot{1, std::move(*account)};
    }
    case 2: return PeerTrustSnapshot{2, {}};
    default: return std::nullopt;
  }
}

bool HealCooldowns::take(std::string_view peer, std::uint64_t now_s) {
  return last_.with([&](auto& m) {
    const std::uint64_t* last = m.find(peer);
    const std::uint64_t then = last ? *last : 0;
    // After a heal at 1000, 1029 is refused and 1030 is allowed. A clock that stepped back also
    // allows the heal, which avoids an unsigned underflow and a long lockout. A refusal leaves the
    // stored time alone, so repeated attempts do not extend the wait.
    if (now_s >= then && now_s - then < kHealCooldownS) return false;
    m.erase(peer);
    m.insert(std::string(peer), now_s);
    return true;
  });
}

void run_lane_heal(NearbyHost& host, std::string_view peer) {
  if (auto s = host.run_key_chain_check(); !s) {
    log::debug(kNearbyLog, "lane heal: roster pull failed: " + s.error().text);
  }
  if (auto s = host.refresh_friends(); !s) {
    log::debug(kNearbyLog, "lane heal: friend graph refresh failed: " + s.error().text);
  }
  auto account = host.friend_account_of_device(peer);
  const std::string own = host.own_account_id();
  // With no own account id there is nothing to compare against, so the friend's keys are fetched
  // anyway.
  if (account && (own.empty() || *account != own)) {
    if (auto s = host.follow_friend_keys(*account); !s) {
      log::debug(kNearbyLog, "lane heal: friend key re-fetch failed: " + s.error().text);
    }
  }
}

Result<sessions::SendSessionHandle> run_with_lane_heal(
    NearbyHost& host, HealCooldowns& cooldowns, std::string_view peer, std::string_view session_id_text,
    const std::shared_ptr<sessions::SendListener>& listener,
    const std::function<Result<sessions::SendSessionHandle>()>& ladder) {
  const auto before = lane_heal_peer_kind(host, peer);
  Result<sessions::SendSessionHandle> first = ladder();
  if (first || classify_rung_error(first.error()) != kRungErrorLaneMismatch) return first;
  const std::string device = short_device(peer);
  log::warn(kNearbyLog, "trust-lane divergence — refreshing local trust state and retrying once",
            {{"device", device}, {"error", debug_qv_error(first.error())}});
  const std::string sid(session_id_text);
  if (listener) {
    listener->on_send_note_pair(sid, std::string(kTierMismatch));
    listener->on_path_dropped(sid, std::string(kTierMismatch));
  }
  if (cooldowns.take(peer, host.clock().unix_ms() / 1000)) {
    run_lane_heal(host, peer);
  } else {
    log::debug(kNearbyLog, "lane heal: trust refresh for this peer is in cooldown — not re-querying the server",
               {{"device", device}});
  }
  // Sent before the retry is decided, so each drop notice is matched even when the first error is
  // returned.
  if (listener) listener->on_path_restored(sid, {}, 0);
  const auto after = lane_heal_peer_kind(host, peer);
  if (before == after) {
    log::warn(kNearbyLog, "the refresh changed nothing — the divergence is not ours to fix", {{"device", device}});
    return first;
  }
  // This result is final: a second mismatch is returned without another heal.
  return ladder();
}

}  // namespace qv::nearby
