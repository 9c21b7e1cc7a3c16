// Runs coroutines to completion on a test's io_context.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qv::testing {

// Drives `ctx` until nothing is left to run (at most 10 s, a guard against a
// hung test, never a timing assertion) and returns the awaitable's value;
// nullopt when it did not finish.
// The value is kept in shared storage, so an awaitable that did not finish may
// still complete later without writing into a finished call.
template <class T>
std::optional<T> run_awaitable(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(ctx, std::move(a), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out->emplace(std::move(v));
  });
  ctx.restart();
  ctx.run_for(std::chrono::seconds(10));
  return std::move(*out);
}

// As run_awaitable, with `clock` (a SteppedClock) standing for time: whenever nothing on
// `ctx` is ready to run, the clock steps to the earliest deadline slept
// until, so the waits of an awaitable that runs on `ctx` alone pass at once
// and in their order, however loaded the machine. With nobody asleep on it,
// `ctx` waits for its other handlers (a steady timer's) as before.
template <class T, class SteppedClockT>
std::optional<T> run_awaitable_stepping(boost::asio::io_context& ctx, SteppedClockT& clock, boost::asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(ctx, std::move(a), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out->emplace(std::move(v));
  });
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!*out && std::chrono::steady_clock::now() < guard) {
    ctx.restart();
    if (ctx.poll() > 0) continue;
    if (auto next = clock.next_sleeper()) {
      clock.advance(*next > clock.mono_ms() ? *next - clock.mono_ms() : 0);
      continue;
    }
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(10));
  }
  return std::move(*out);
}

// Spawns `a` to run with the next drive of `ctx`; `out` receives its value.
template <class T>
void spawn_awaitable(boost::asio::io_context& ctx, boost::asio::awaitable<T> a, std::optional<T>& out) {
  boost::asio::co_spawn(ctx, std::move(a), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
}

}  // namespace qv::testing
