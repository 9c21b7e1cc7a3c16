// Time limits on awaitables. The deadline is now plus the limit; a limit so
// large that the sum overflows gives a deadline that never arrives.
//
//   auto r = co_await qv::with_timeout(std::chrono::seconds(30), fetch());
//   if (!r) return qv::fail(ErrorKind::Transport, "fetch: timed out");
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <ratio>
#include <type_traits>
#include <utility>

#include "core/platform/runtime/task_result.h"

namespace qv {

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};
template <class T>
using Timed = std::expected<T, TimedOut>;

// now + limit, saturating at time_point::max(); a limit of zero or less gives now.
template <std::integral Rep, class Period>
  requires std::ratio_greater_equal_v<Period, std::nano>
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::duration<Rep, Period> limit) {
  using Clock = std::chrono::steady_clock;
  using Wide = std::chrono::duration<std::intmax_t, Period>;
  if constexpr (std::is_unsigned_v<Rep>) {
    if (limit.count() > static_cast<std::uintmax_t>(INTMAX_MAX)) return Clock::time_point::max();
  }
  if (limit.count() <= 0) return now;
  const Wide wide(static_cast<std::intmax_t>(limit.count()));
  // The room left before max(), in the limit's unit, floored so that it is
  // never more than the real room.
  const auto room = std::chrono::floor<Wide>(Clock::time_point::max() - now);
  if (wide >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(wide);
}

// Runs `task` until it ends or the limit passes, whichever comes first; on
// the limit the task is cancelled and TimedOut returned. The task's result
// comes as TaskResult<T> (task_result.h): an exception it throws ends the wait
// at once, is logged once and becomes the error "a task ended with an
// exception: {what}"; nothing is thrown.
template <class T, std::integral Rep, class Period>
  requires std::ratio_greater_equal_v<Period, std::nano>
boost::asio::awaitable<Timed<TaskResult<T>>> with_timeout(std::chrono::duration<Rep, Period> limit,
                                                          boost::asio::awaitable<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  deadline_after(std::chrono::steady_clock::now(), limit));
  // The task never fails inside the race: a failing branch would leave the
  // race waiting for the timer, turning a quick failure into a late timeout.
  // The timer's wait never throws either: when the task wins, its cancelled
  // wait ends with an error code, not an exception unwound through the race
  // (the common case, and not a cheap one).
  auto won = co_await (catch_task(std::move(task)) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (won.index() == 1) co_return std::unexpected(TimedOut{});
  co_return Timed<TaskResult<T>>(std::in_place, std::move(std::get<0>(won)).take());
}

}  // namespace qv
