// Every bound of the discovery and lifecycle services in one value, so tests
// build one with the clock they step and nobody hides a constant of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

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

}  // namespace qv::discovery
