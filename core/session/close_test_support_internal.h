// Private to the session tests: a task's step that still holds something of
// a core (the session it upgraded to, a part that holds the runtime) when the
// core's handle is dropped, as a step running at that moment does.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/runtime/safe_runtime.h"

namespace qv::session::testing {

// Set by the test once it is done: a holder the old close left running lets go.
using GiveUp = std::shared_ptr<std::atomic<bool>>;

// Spawns on `runtime` a task that holds `held` until `watched` has expired
// (or `give_up` is set), looking each millisecond, and only then lets go, on
// the runtime's worker. The flag it returns is set once it has let go, so a
// test can wait for that before it looks at what the release started.
template <class Held, class Watched>
std::shared_ptr<std::atomic<bool>> hold_until_gone(SafeRuntime& runtime, std::shared_ptr<Held> held,
                                                   std::weak_ptr<Watched> watched, GiveUp give_up) {
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  runtime.spawn([](std::shared_ptr<Held> h, std::weak_ptr<Watched> w, GiveUp stop,
                   std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    while (!w.expired() && !stop->load()) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    h.reset();
    done->store(true);
  }(std::move(held), std::move(watched), std::move(give_up), let_go));
  return let_go;
}

}  // namespace qv::session::testing
