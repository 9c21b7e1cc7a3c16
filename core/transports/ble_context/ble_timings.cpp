/*
 * Validates a set of BLE time bounds and copies the core session's share of them into atomics. The
 * two steps are independent: set_from stores what it is given, so a caller that wants zero values
 * refused must run check_ble_timings first.
 */
#include "core/transports/ble_context/ble_timings.h"

#include <fmt/format.h>

namespace qv::ble {

Status check_ble_timings(const BleTimings& t) {
  // Lists each field of BleTimings under its own name. A field added to the struct is not checked
  // for zero until it gets an entry here.
  const std::pair<const char*, std::uint64_t> values[] = {
      {"link_opener_reconnect_wait_ms", t.link_opener_reconnect_wait_ms},
      {"dial_result_wait_ms", t.dial_result_wait_ms},
      {"dial_terminal_grace_ms", t.dial_terminal_grace_ms},
      {"stale_dial_age_ms", t.stale_dial_age_ms},
      {"link_ttl_ms", t.link_ttl_ms},
      {"served_central_eviction_grace_ms", t.served_central_eviction_grace_ms},
      {"friend_dial_budget_ms", t.friend_dial_budget_ms},
      {"reconnect_backoff_base_ms", t.reconnect_backoff_base_ms},
      {"reconnect_dial_settle_ms", t.reconnect_dial_settle_ms},
      {"reconnect_sighting_wait_ms", t.reconnect_sighting_wait_ms},
      {"sweep_period_ms", t.sweep_period_ms},
      {"dial_hold_release_ms", t.dial_hold_release_ms},
      {"thaw_gap_ms", t.thaw_gap_ms},
      {"thaw_quiet_ms", t.thaw_quiet_ms},
      {"ping_after_ms", t.ping_after_ms},
      {"end_after_ms", t.end_after_ms},
      {"reconnect_backoff_cap_ms", t.reconnect_backoff_cap_ms},
      {"background_pause_ms", t.background_pause_ms},
      {"withheld_log_window_ms", t.withheld_log_window_ms},
      {"post_pairing_wire_wait_ms", t.post_pairing_wire_wait_ms},
      {"radio_dial_watchdog_ms", t.radio_dial_watchdog_ms},
      {"radio_disconnect_watchdog_ms", t.radio_disconnect_watchdog_ms},
      {"rescan_cooldown_ms", t.rescan_cooldown_ms},
  };
  // Stops at the first zero in list order, so one error names one field even when several are
  // zero.
  for (const auto& [name, v] : values) {
    if (v == 0) return fail(ErrorKind::InvalidArgument, fmt::format("ble timings: {} must be above 0", name));
  }
  // Runs after the zero check, so both values are above 0 here.
  if (t.ping_after_ms >= t.end_after_ms) {
    return fail(ErrorKind::InvalidArgument, "ble timings: ping_after_ms must be below end_after_ms");
  }
  return {};
}

// Copies only the ten link settings that CoreTimings holds; the sweep, burst and radio bounds stay
// with BleTimings. The stores happen one by one, so a reader during the call can see some new
// values beside old ones.
void CoreTimings::set_from(const BleTimings& t) {
  auto put = [](std::atomic<std::uint64_t>& a, std::uint64_t v) { a.store(v, std::memory_order_relaxed); };
  put(link_opener_reconnect_wait_, t.link_opener_reconnect_wait_ms);
  put(dial_result_wait_, t.dial_result_wait_ms);
  put(dial_terminal_grace_, t.dial_terminal_grace_ms);
  put(stale_dial_age_, t.stale_dial_age_ms);
  put(link_ttl_, t.link_ttl_ms);
  put(served_central_eviction_grace_, t.served_central_eviction_grace_ms);
  put(friend_dial_budget_, t.friend_dial_budget_ms);
  put(reconnect_backoff_base_, t.reconnect_backoff_base_ms);
  put(reconnect_dial_settle_, t.reconnect_dial_settle_ms);
  put(reconnect_sighting_wait_, t.reconnect_sighting_wait_ms);
}

}  // namespace qv::ble
