/*
 * Keeps the time of the last byte in one relaxed atomic, which moved() sets and a waiting
 * coroutine reads. The coroutine sleeps until the bound is due, then checks again, so moved()
 * never has to wake it.
 */
#include "core/transports/lan/silent_lan_watch.h"

#include <algorithm>
#include <utility>

namespace qv::lan {

// A bound of zero or less becomes 1 ms.
SilentLanWatch::SilentLanWatch(const WaitClock& clock, std::chrono::milliseconds bound,
                               std::function<bool()> peer_heard_elsewhere, std::function<bool()> probe_answered)
    : clock_(clock),
      bound_ms_(static_cast<std::uint64_t>(std::max<std::int64_t>(bound.count(), 1))),
      heard_elsewhere_(std::move(peer_heard_elsewhere)),
      probe_answered_(std::move(probe_answered)),
      last_moved_ms_(clock.mono_ms()) {}

void SilentLanWatch::moved() { last_moved_ms_.store(clock_.mono_ms(), std::memory_order_relaxed); }

bool SilentLanWatch::silent() const {
  const std::uint64_t now = clock_.mono_ms();
  const std::uint64_t last = last_moved_ms_.load(std::memory_order_relaxed);
  // An empty callback means never silent.
  return now >= last + bound_ms_ && heard_elsewhere_ && heard_elsewhere_();
}

boost::asio::awaitable<void> SilentLanWatch::until_silent() {
  for (;;) {
    if (silent()) {
      if (!probe_answered_ || !probe_answered_()) co_return;
      // With a 3000 ms bound, a probe answered at 3000 puts the next check at 6000.
      last_moved_ms_.store(clock_.mono_ms(), std::memory_order_relaxed);
    }
    const std::uint64_t now = clock_.mono_ms();
    const std::uint64_t due = last_moved_ms_.load(std::memory_order_relaxed) + bound_ms_;
    // Past the bound but no other wire answers: look again soon, so a wire
    // that comes up finds the silence long since due.
    co_await clock_.sleep_until(due > now ? due : now + std::max<std::uint64_t>(bound_ms_ / 3, 1));
  }
}

}  // namespace qv::lan
