// The radio actor's bounds as one value: the dial and disconnect watchdogs,
// how often a transient connect error is retried, how many refused
// notifications are parked, and the advertiser's restart budget. The
// defaults are the product's; tests shorten the watchdogs or step the clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::ble::actor {

struct RadioTimings {
  std::uint64_t dial_watchdog_ms = 12'000;
  std::uint64_t disconnect_watchdog_ms = 5'000;
  std::uint32_t transient_connect_attempts = 3;
  std::size_t park_queue_capacity = 16;
  std::uint32_t advertiser_restart_budget = 3;
  friend bool operator==(const RadioTimings&, const RadioTimings&) = default;
};

}  // namespace qv::ble::actor
