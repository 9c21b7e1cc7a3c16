// Every bound of the discovery and lifecycle services in one value, so tests
// build one with the clock they step and nobody hides a constant of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace qv::discovery {

struct DiscoveryTimings {
  // App lifecycle: a repeated foreground within this does the work once; the
  // foreground probe's connect deadline; the longest wait before a parked
  // signalling kick runs again.
  std::chrono::milliseconds foreground_debounce{5'000};
  std::chrono::milliseconds probe_deadline{750};
  std::chrono::milliseconds ws_kick_rerun_max{60'000};
  // Profile gossip coalescing window.
  std::chrono::milliseconds gossip_coalesce{250};
  // Account-lane advert: send interval, accepted nonceTs window around now,
  // silence after which a peer is lost, prune tick, receive slice.
  std::chrono::milliseconds advert_interval{2'000};
  std::int64_t advert_window_past_ms = 120'000;
  std::int64_t advert_window_future_ms = 30'000;
  std::chrono::milliseconds advert_lost_after{30'000};
  // Nearby scan: silence after which a device heard on the nearby port is lost.
  std::chrono::milliseconds nearby_stale_window{20'000};
  std::chrono::milliseconds advert_prune{500};
  std::chrono::milliseconds advert_receive{250};
  // One dropped-datagram log line per source per this; account bridge expiry.
  std::chrono::milliseconds drop_log_every{30'000};
  std::chrono::milliseconds bridge_expiry{120'000};
  // BLE: freshness windows, pending pairings, beacon log interval.
  std::chrono::milliseconds ble_fresh_short{5'000};
  std::chrono::milliseconds ble_fresh_long{30'001};
  std::size_t max_pending_ble_pairings = 8;
  std::chrono::milliseconds beacon_log_every{60'000};
};

// Calls `f(name, member)` for every bound, in declaration order: the names a
// timeouts file uses (each member's own name).
template <class T, class F>
  requires std::is_same_v<std::remove_const_t<T>, DiscoveryTimings>
void for_each_bound(T& t, F&& f) {
#define QV_DISCOVERY_BOUND(m) f(std::string_view(#m), t.m)
  QV_DISCOVERY_BOUND(foreground_debounce); QV_DISCOVERY_BOUND(probe_deadline); QV_DISCOVERY_BOUND(ws_kick_rerun_max);
  QV_DISCOVERY_BOUND(gossip_coalesce);
  QV_DISCOVERY_BOUND(advert_interval); QV_DISCOVERY_BOUND(advert_window_past_ms); QV_DISCOVERY_BOUND(advert_window_future_ms);
  QV_DISCOVERY_BOUND(advert_lost_after); QV_DISCOVERY_BOUND(advert_prune); QV_DISCOVERY_BOUND(advert_receive);
  QV_DISCOVERY_BOUND(nearby_stale_window);
  QV_DISCOVERY_BOUND(drop_log_every); QV_DISCOVERY_BOUND(bridge_expiry);
  QV_DISCOVERY_BOUND(ble_fresh_short); QV_DISCOVERY_BOUND(ble_fresh_long); QV_DISCOVERY_BOUND(max_pending_ble_pairings);
  QV_DISCOVERY_BOUND(beacon_log_every);
#undef QV_DISCOVERY_BOUND
}

}  // namespace qv::discovery
