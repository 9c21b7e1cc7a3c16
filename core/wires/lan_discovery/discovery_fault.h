// The one fault policy of every discovery loop (nearby advert send, nearby
// scan receive, the account-lane loops): short pauses for isolated failures,
// and from the fifth failure in a row a growing back-off followed by a restart
// of the loop's socket.
//
// Runs on the loop's own thread and blocks it for the pause; the pause is cut
// into slices of at most 100 ms so that a stop is seen promptly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/domain/error.h"
#include "core/domain/sm/app_lifecycle_table.h"
#include "core/platform/clocks.h"

namespace qv::lan {

class DiscoverySocket;

inline constexpr std::uint64_t kFaultTransientPauseMs = 200;
inline constexpr std::uint64_t kFaultInitialBackoffMs = 1'000;
inline constexpr std::uint64_t kFaultMaxBackoffMs = 30'000;
inline constexpr std::uint32_t kFaultStreakBudget = 5;
inline constexpr std::uint64_t kFaultPauseSliceMs = 100;
inline constexpr std::string_view kTransportDegradedCounter = "discovery.transport_degraded";

// One per loop, private to it. Reset after every operation that succeeds (a
// receive that timed out without a datagram counts as a success).
struct DiscoveryFaultState {
  std::uint64_t backoff_ms = kFaultInitialBackoffMs;
  std::uint32_t streak = 0;
  void reset() { *this = DiscoveryFaultState{}; }
};

// How a loop waits: the clock the pause measures and a sleep that lets that
// clock move (the real one sleeps; a test's advances its manual clock). The
// lifecycle reader gives the application's foreground row.
struct DiscoveryPacing {
  const Clock* clock = &system_clock();
  std::function<void(std::uint64_t ms)> sleep_ms;  // empty: a real sleep
  std::function<std::optional<sm::AppLifecycleState>()> lifecycle;  // empty: the process table
};

// The real pacing: system clock, real sleep, the process-wide lifecycle table.
const DiscoveryPacing& real_discovery_pacing();

enum class FaultOutcome : std::uint8_t { Resume, Stopped, Fatal };

struct FaultResult {
  FaultOutcome outcome = FaultOutcome::Resume;
  std::optional<QvError> error;  // set for Fatal
};

enum class PauseEnd : std::uint8_t { Elapsed, Stopped, Foregrounded };

// Waits `ms` in slices of at most 100 ms; ends early with Stopped when `stop`
// is raised, or with Foregrounded when the application moves to the
// foreground from anywhere else.
PauseEnd discovery_pause(std::uint64_t ms, const std::atomic<bool>& stop, const DiscoveryPacing& pacing);

// Raises `stop` and ends at once every real pause waiting on it (a pause of
// a test's pacing ends at its next slice, as before).
void raise_discovery_stop(std::atomic<bool>& stop);

// Run by a loop right after one of its socket operations failed with `error`.
// `label` names the loop in the log lines ("nearby advert send", "nearby recv").
FaultResult handle_discovery_fault(const QvError& error, std::string_view label, DiscoverySocket& socket,
                                   const std::atomic<bool>& stop, DiscoveryFaultState& state,
                                   const DiscoveryPacing& pacing);

}  // namespace qv::lan
