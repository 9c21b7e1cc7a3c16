// Time limits on awaitables. The deadline is now plus the limit; a limit so
// large that the sum overflows gives a deadline that never arrives.
//
//   auto r = co_await qv::with_timeout(std::chrono::seconds(30), fetch());
//   if (!r) return qv::fail(ErrorKind::Transport, "fetch: timed out");
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <ratio>
#include <type_traits>
#include <utility>

#include "core/platform/runtime/task_result.h"
#include "core/platform/wait_clock.h"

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

namespace timeout_detail {

// What the task and its timer share: the timer cancels the task only while it
// runs, so a task that ended just before the limit keeps its result.
struct Race {
  Race(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::time_point at) : timer(ex, at) {}
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal stop;
  bool task_ended = false;
  bool timer_cancelled = false;
};

// Whether the task ended with a success of its own. A task that still succeeds
// after the timer's cancel was not stopped by it: its step had completed in the
// timer's own scheduler turn (a read whose bytes were in, its completion queued
// behind the timer's handler), and what it took (a line out of a reader's
// buffer) exists nowhere else.
template <class T>
bool ended_well(const CaughtTask<T>& caught) {
  return !caught.thrown && caught.value && caught.value->has_value();
}

template <class T>
boost::asio::awaitable<CaughtTask<T>> run_marked(std::shared_ptr<Race> race, boost::asio::awaitable<T> task) {
  auto out = co_await catch_task(std::move(task));
  race->task_ended = true;
  co_return out;
}

// Sleeps on `clock` until `deadline_ms`; true when the deadline was reached,
// false when the sleep was cut short by a cancel.
inline boost::asio::awaitable<bool> sleep_to(const WaitClock& clock, std::uint64_t deadline_ms) {
  co_await clock.sleep_until(deadline_ms);
  co_return clock.mono_ms() >= deadline_ms;
}

}  // namespace timeout_detail

// Runs `task` until it ends or the limit passes, whichever comes first; on
// the limit the task is cancelled and TimedOut returned. A task that still
// ends with a success after that cancel (its step had completed as the limit
// passed) has its result returned, never dropped; so a task reports every
// failure, a cancel among them, as an error or an exception, never inside a
// success value. The task's result comes as TaskResult<T> (task_result.h): an
// exception it throws ends the wait at once, is logged once and becomes the
// error "a task ended with an exception: {what}"; nothing is thrown. A cancel
// of the caller reaches the task as well.
//
// One spawned task and a timer whose handler cancels it: this wraps every
// read and write of a connection, and a race of two spawned branches cost
// more than the read itself.
template <class T, std::integral Rep, class Period>
  requires std::ratio_greater_equal_v<Period, std::nano>
boost::asio::awaitable<Timed<TaskResult<T>>> with_timeout(std::chrono::duration<Rep, Period> limit,
                                                          boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<timeout_detail::Race>(ex, deadline_after(std::chrono::steady_clock::now(), limit));
  // Runs on the caller's executor, as the task's end does; the caller is on a
  // strand (every task of the runtime is), so the two never run at once.
  race->timer.async_wait([race](const boost::system::error_code& ec) {
    if (ec || race->task_ended) return;
    race->timer_cancelled = true;
    race->stop.emit(asio::cancellation_type::all);
  });
  asio::cancellation_state outer_state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = outer_state.slot();
  if (outer.is_connected()) outer.assign([race](asio::cancellation_type t) { race->stop.emit(t); });
  CaughtTask<T> caught = co_await asio::co_spawn(ex, timeout_detail::run_marked(race, std::move(task)),
                                                 asio::bind_cancellation_slot(race->stop.slot(), asio::use_awaitable));
  if (outer.is_connected()) outer.clear();
  race->timer.cancel();
  if (race->timer_cancelled && !timeout_detail::ended_well(caught)) co_return std::unexpected(TimedOut{});
  co_return Timed<TaskResult<T>>(std::in_place, std::move(caught).take());
}

// The same wait with its bound on an injected clock: runs `task` until it
// ends or `clock` reaches `deadline_ms`, with the rule above (a task that
// still ends with a success after the deadline's cancel has its result
// returned; an exception becomes the task's error; a cancel of the caller
// reaches the task). Costs two spawned branches: for waits of a clock a test
// steps, not for every read of a connection.
template <class T>
boost::asio::awaitable<Timed<TaskResult<T>>> with_timeout(const WaitClock& clock, std::uint64_t deadline_ms,
                                                          boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // The first to end cancels the other; both have ended when this resumes.
  auto [order, task_thrown, caught, sleep_thrown, reached] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, catch_task(std::move(task)), asio::deferred),
          asio::co_spawn(ex, timeout_detail::sleep_to(clock, deadline_ms), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)task_thrown;  // catch_task never throws
  (void)sleep_thrown;
  if (order[0] == 1 && reached && !timeout_detail::ended_well(caught)) co_return std::unexpected(TimedOut{});
  co_return Timed<TaskResult<T>>(std::in_place, std::move(caught).take());
}

}  // namespace qv
