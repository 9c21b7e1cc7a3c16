#include "core/wires/lan_discovery/discovery_fault.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/domain/error.h"
#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/wires/lan_discovery/discovery_socket.h"
#include "core/wires/lan_discovery/lan_discovery_names.h"

namespace qv::lan {

namespace {

std::optional<sm::AppLifecycleState> discovery_lifecycle_now(const DiscoveryPacing& p) {
  return p.lifecycle ? p.lifecycle() : sm::app_lifecycle_table().state();
}

// What a real pause sleeps on, so that raising a loop's stop ends its pause
// at once: a loop stopped while it slept held its owner's shutdown (a core
// session's close) for up to a whole slice. Never destroyed, like the pacing:
// a loop may still pause while the process runs its exit handlers.
struct DiscoveryStopBell {
  std::mutex mu;
  std::condition_variable cv;
};

DiscoveryStopBell& discovery_stop_bell() {
  static DiscoveryStopBell* const bell = new DiscoveryStopBell;
  return *bell;
}

void discovery_sleep(const DiscoveryPacing& p, std::uint64_t ms, const std::atomic<bool>& stop) {
  if (p.sleep_ms) {
    p.sleep_ms(ms);
    return;
  }
  auto& bell = discovery_stop_bell();
  std::unique_lock lock(bell.mu);
  bell.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop.load(); });
}

std::string discovery_error_text(const QvError& e) { return e.text.empty() ? format_qv_error(e) : e.text; }

}  // namespace

const DiscoveryPacing& real_discovery_pacing() {
  // Never destroyed, like the system clock it points at: a discovery loop may
  // still be pausing while the process runs its exit handlers.
  static const DiscoveryPacing* const pacing = new DiscoveryPacing{};
  return *pacing;
}

PauseEnd discovery_pause(std::uint64_t ms, const std::atomic<bool>& stop, const DiscoveryPacing& pacing) {
  const auto began = discovery_lifecycle_now(pacing);
  const bool was_foreground = began == sm::AppLifecycleState::Foreground;
  const std::uint64_t start = pacing.clock->mono_ms();
  for (;;) {
    if (stop.load()) return PauseEnd::Stopped;
    if (!was_foreground && discovery_lifecycle_now(pacing) == sm::AppLifecycleState::Foreground) {
      return PauseEnd::Foregrounded;
    }
    const std::uint64_t elapsed = pacing.clock->mono_ms() - start;
    if (elapsed >= ms) return PauseEnd::Elapsed;
    discovery_sleep(pacing, std::min(kFaultPauseSliceMs, ms - elapsed), stop);
  }
}

void raise_discovery_stop(std::atomic<bool>& stop) {
  auto& bell = discovery_stop_bell();
  {
    // Raised under the bell's lock: a pause that just found the flag down is
    // already waiting when the bell rings.
    std::lock_guard lock(bell.mu);
    stop.store(true);
  }
  bell.cv.notify_all();
}

FaultResult handle_discovery_fault(const QvError& error, std::string_view label, DiscoverySocket& socket,
                                   const std::atomic<bool>& stop, DiscoveryFaultState& state,
                                   const DiscoveryPacing& pacing) {
  const std::string why = discovery_error_text(error);
  state.streak += 1;
  if (state.streak < kFaultStreakBudget) {
    log::warn(kDiscoveryLogTarget, fmt::format("{} failed (transient): {}", label, why),
              {{"streak", state.streak}, {"budget", kFaultStreakBudget}});
    if (discovery_pause(kFaultTransientPauseMs, stop, pacing) == PauseEnd::Stopped) return {FaultOutcome::Stopped, {}};
    return {FaultOutcome::Resume, {}};
  }
  obs::bump(kTransportDegradedCounter);
  log::warn(kDiscoveryLogTarget,
            fmt::format("{}: transport DEGRADED — backing off, then re-creating the discovery socket (discovery keeps "
                        "running): {}",
                        label, why),
            {{"streak", state.streak}, {"backoff_ms", state.backoff_ms}});
  if (discovery_pause(state.backoff_ms, stop, pacing) == PauseEnd::Stopped) return {FaultOutcome::Stopped, {}};
  state.backoff_ms = std::min(state.backoff_ms * 2, kFaultMaxBackoffMs);
  RestartResult r = socket.restart();
  switch (r.outcome) {
    case RestartOutcome::Recreated:
      state.streak = 0;
      log::warn(kDiscoveryLogTarget, fmt::format("{}: discovery socket re-created — resuming", label));
      return {FaultOutcome::Resume, {}};
    case RestartOutcome::NoUsableNetworkYet:
      log::warn(kDiscoveryLogTarget,
                fmt::format("{}: socket re-create failed (no usable network yet) — will retry: {}", label,
                            r.error ? discovery_error_text(*r.error) : std::string()));
      return {FaultOutcome::Resume, {}};
    case RestartOutcome::Failed:
      return {FaultOutcome::Fatal, r.error};
  }
  return {FaultOutcome::Fatal, r.error};
}

}  // namespace qv::lan
