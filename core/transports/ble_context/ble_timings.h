// Every time bound of the BLE link and radio as one value: the core session's
// settings of the link (CoreTimings below), the sweep's periods and silences,
// the reconnect burst's cap and pause, the dial watch's hold, the radio's
// watchdogs and the rescan cool-down. The defaults are the product's; tests
// shorten them or step the clock, host programs may read them from a file.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/domain/error.h"

namespace qv::ble {

struct BleTimings {
  // --- the core session's link settings (held as CoreTimings atomics) ---
  std::uint64_t link_opener_reconnect_wait_ms = 30'000;  // also the transfer-reconnect budget of the session hello
  std::uint64_t dial_result_wait_ms = 20'000;            // first wait of a dial watch
  std::uint64_t dial_terminal_grace_ms = 5'000;          // second wait, after the un-wedge
  std::uint64_t stale_dial_age_ms = 20'000;              // a dial row older than this is swept
  std::uint64_t link_ttl_ms = 120'000;                   // unauthenticated link lifetime; also the consent budget
  std::uint64_t served_central_eviction_grace_ms = 120'000;
  std::uint64_t friend_dial_budget_ms = 25'000;
  std::uint64_t reconnect_backoff_base_ms = 500;
  std::uint64_t reconnect_dial_settle_ms = 4'000;
  std::uint64_t reconnect_sighting_wait_ms = 300'000;

  // --- liveness sweep ---
  std::uint64_t sweep_period_ms = 5'000;
  std::uint64_t dial_hold_release_ms = 10'000;  // a dial hold older than this is force-released
  std::uint64_t thaw_gap_ms = 10'000;           // more than this between two passes: the process was frozen
  std::uint64_t thaw_quiet_ms = 10'000;         // after a thaw silent links are pinged, not ended
  std::uint64_t ping_after_ms = 20'000;         // silence before a "link-ping"
  std::uint64_t end_after_ms = 30'000;          // silence that ends a link

  // --- auto-reconnect burst ---
  std::uint64_t reconnect_backoff_cap_ms = 30'000;
  std::uint64_t background_pause_ms = 120'000;  // in the background longer than this, the burst pauses
  std::uint64_t withheld_log_window_ms = 60'000;

  // --- transfer reconnect ---
  std::uint64_t post_pairing_wire_wait_ms = 10'000;  // the wire a post-pairing session serves

  // --- the radio ---
  std::uint64_t radio_dial_watchdog_ms = 12'000;
  std::uint64_t radio_disconnect_watchdog_ms = 5'000;

  // --- nearby rescan ---
  std::uint64_t rescan_cooldown_ms = 15'000;

  friend bool operator==(const BleTimings&, const BleTimings&) = default;
};

// InvalidArgument "ble timings: {name} must be above 0" for a zero value (a
// zero period would spin), or "ble timings: ping_after_ms must be below
// end_after_ms" (a silent link would end unpinged).
Status check_ble_timings(const BleTimings& t);

// The core session's link settings, set once when the session opens and read
// by the link at each use. Thread-safe (relaxed atomics: each value stands alone).
class CoreTimings {
 public:
  CoreTimings() { set_from(BleTimings{}); }
  explicit CoreTimings(const BleTimings& t) { set_from(t); }
  void set_from(const BleTimings& t);

  std::uint64_t link_opener_reconnect_wait_ms() const { return get(link_opener_reconnect_wait_); }
  std::uint64_t dial_result_wait_ms() const { return get(dial_result_wait_); }
  std::uint64_t dial_terminal_grace_ms() const { return get(dial_terminal_grace_); }
  std::uint64_t stale_dial_age_ms() const { return get(stale_dial_age_); }
  std::uint64_t link_ttl_ms() const { return get(link_ttl_); }
  std::uint64_t served_central_eviction_grace_ms() const { return get(served_central_eviction_grace_); }
  std::uint64_t friend_dial_budget_ms() const { return get(friend_dial_budget_); }
  std::uint64_t reconnect_backoff_base_ms() const { return get(reconnect_backoff_base_); }
  std::uint64_t reconnect_dial_settle_ms() const { return get(reconnect_dial_settle_); }
  std::uint64_t reconnect_sighting_wait_ms() const { return get(reconnect_sighting_wait_); }

 private:
  static std::uint64_t get(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }
  std::atomic<std::uint64_t> link_opener_reconnect_wait_{0};
  std::atomic<std::uint64_t> dial_result_wait_{0};
  std::atomic<std::uint64_t> dial_terminal_grace_{0};
  std::atomic<std::uint64_t> stale_dial_age_{0};
  std::atomic<std::uint64_t> link_ttl_{0};
  std::atomic<std::uint64_t> served_central_eviction_grace_{0};
  std::atomic<std::uint64_t> friend_dial_budget_{0};
  std::atomic<std::uint64_t> reconnect_backoff_base_{0};
  std::atomic<std::uint64_t> reconnect_dial_settle_{0};
  std::atomic<std::uint64_t> reconnect_sighting_wait_{0};
};

}  // namespace qv::ble
