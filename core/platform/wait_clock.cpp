/*
 * Provides the process-wide wait clock: readings come from the system clock, and a sleep turns its
 * absolute deadline into a relative steady timer on the awaiting coroutine's executor.
 */
#include "core/platform/wait_clock.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {
namespace detail_wait_clock {

class SystemWaitClock final : public WaitClock {
 public:
  std::uint64_t unix_ms() const override { return system_clock().unix_ms(); }
  std::uint64_t mono_ms() const override { return system_clock().mono_ms(); }
  boost::asio::awaitable<void> sleep_until(std::uint64_t deadline_ms) const override {
    const std::uint64_t now = mono_ms();
    // Also keeps the unsigned subtraction below from wrapping once the deadline has passed.
    if (deadline_ms <= now) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(deadline_ms - now));
    // Cancellation ends the wait as well; neither outcome is an error here.
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

}  // namespace detail_wait_clock

const WaitClock& system_wait_clock() {
  // Created on first use and never deleted, so the returned reference stays valid even during
  // static destruction at exit.
  static const auto* clock = new detail_wait_clock::SystemWaitClock();
  return *clock;
}

}  // namespace qv
