#include "core/platform/runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/runtime/timeout.h"
#include "testing/run_awaitable.h"

namespace qv {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, CancelledWaitTakesNothingAndWaitersGoInOrder) {
  asio::io_context ctx;
  AsyncMutex mu(ctx.get_executor());
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mu.try_lock());

  // A wait that loses against a timer leaves the mutex as it was.
  auto timed = qv::testing::run_awaitable(ctx, with_timeout(std::chrono::milliseconds(20), mu.lock()));
  ASSERT_TRUE(timed);
  EXPECT_FALSE(*timed);

  std::vector<int> order;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    auto g = co_await mu.lock();
    order.push_back(id);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  };
  std::optional<bool> a, b;
  auto wrap = [&](int id) -> asio::awaitable<bool> {
    co_await waiter(id);
    co_return true;
  };
  qv::testing::spawn_awaitable(ctx, wrap(1), a);
  qv::testing::spawn_awaitable(ctx, wrap(2), b);
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  held->reset();
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(a && b);
  EXPECT_TRUE(mu.try_lock());
}

}  // namespace
}  // namespace qv
