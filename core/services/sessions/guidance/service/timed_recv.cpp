#include "core/services/sessions/guidance/service/timed_recv.h"

#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qv::sessions::guidance {

boost::asio::awaitable<std::optional<Result<wires::ControlMessage>>> recv_before(ports::ControlTransport& control,
                                                                                 const WaitClock& clock,
                                                                                 std::uint64_t deadline_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (clock.mono_ms() >= deadline_ms) co_return std::nullopt;
  auto won = co_await (control.recv() || clock.sleep_until(deadline_ms));
  if (won.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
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
  co_return won.index() == 0;
}

std::string short_duration_text(std::uint64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace qv::sessions::guidance
