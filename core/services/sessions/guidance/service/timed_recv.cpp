/*
 * Bounds a receive or a wake by an absolute deadline on the caller's clock. Both waits look at the
 * clock before they suspend, and a wake that is already there counts even when the deadline has
 * passed.
 */
#include "core/services/sessions/guidance/service/timed_recv.h"

#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/platform/runtime/timeout.h"

namespace qv::sessions::guidance {

boost::asio::awaitable<std::optional<Result<wires::ControlMessage>>> recv_before(ports::ControlTransport& control,
                                                                                 const WaitClock& clock,
                                                                                 std::uint64_t deadline_ms) {
  // A deadline already reached starts no receive, so no line is taken from the control line and
  // then dropped.
  if (clock.mono_ms() >= deadline_ms) co_return std::nullopt;
  auto got = co_await with_timeout(clock, deadline_ms, control.recv());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

boost::asio::awaitable<bool> woken_before(NegotiationWake::Waiter& waiter, const WaitClock& clock,
                                          std::uint64_t deadline_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (waiter.notified()) {
    co_await waiter.woken();  // takes the wake that is already there
    co_return true;
  }
  if (clock.mono_ms() >= deadline_ms) co_return false;
  auto won = co_await (waiter.woken() || clock.sleep_until(deadline_ms));
  // Index 0 is the wake; the operator cancels whichever side lost.
  co_return won.index() == 0;
}

std::string short_duration_text(std::uint64_t ms) {
  // 15000 gives "15s", 1500 gives "1500ms" and 0 gives "0s".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace qv::sessions::guidance
