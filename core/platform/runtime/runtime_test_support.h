// Helpers for the runtime's tests: small coroutines and a wait for things
// other threads do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/platform/runtime/safe_runtime.h"

namespace qv::runtime_test {

namespace asio = boost::asio;

inline std::shared_ptr<SafeRuntime> make_runtime() {
  auto rt = SafeRuntime::create();
  if (!rt) {
    std::fprintf(stderr, "runtime: %s\n", rt.error().text.c_str());
    std::abort();
  }
  return std::move(*rt);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Suspends until cancelled or destroyed with the runtime.
inline asio::awaitable<void> forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// A task that holds `probe` (see make_probe) and never ends by itself.
inline asio::awaitable<void> hold_forever(std::shared_ptr<void> probe) {
  co_await forever();
  (void)probe;
}

// Counts in *gone when the last copy is released.
inline std::shared_ptr<void> make_probe(std::atomic<int>& gone) {
  return std::shared_ptr<void>(nullptr, [&gone](void*) { ++gone; });
}

}  // namespace qv::runtime_test
