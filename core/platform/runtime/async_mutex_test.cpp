#include "core/platform/runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qv {
namespace {

namespace asio = boost::asio;

// Takes the mutex, notes who it is, and lets go at once; `outcome` tells how
// the wait ended.
asio::awaitable<void> take(AsyncMutex& mu, std::string who, std::vector<std::string>& order, std::string& outcome) {
  try {
    auto g = co_await mu.lock();
    order.push_back(who);
    outcome = "took";
  } catch (const boost::system::system_error& e) {
    outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
}

TEST(AsyncMutex, CancelledWaitTakesNothingAndWaitersGoInOrder) {
  asio::io_context ctx;
  AsyncMutex mu;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mu.try_lock());

  std::vector<std::string> order;
  std::string a, b, c;
  asio::cancellation_signal cancel_b;
  asio::co_spawn(ctx, take(mu, "a", order, a), asio::detached);
  asio::co_spawn(ctx, take(mu, "b", order, b), asio::bind_cancellation_slot(cancel_b.slot(), asio::detached));
  asio::co_spawn(ctx, take(mu, "c", order, c), asio::detached);
  ctx.poll();
  EXPECT_TRUE(order.empty());

  // b leaves the queue; the others keep their places.
  cancel_b.emit(asio::cancellation_type::terminal);
  ctx.poll();
  EXPECT_EQ(b, "aborted");
  EXPECT_TRUE(order.empty());

  held->reset();
  ctx.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(a, "took");
  EXPECT_EQ(c, "took");
  EXPECT_TRUE(mu.try_lock());
}

// The owner of a mutex kept alive only by a coroutine parked on that mutex: a
// loop that is torn down must take the coroutine, and so the owner, with it.
struct Owner {
  AsyncMutex mu;
  std::optional<AsyncMutex::Guard> held;  // goes before `mu`
  bool* gone;
  explicit Owner(bool* g) : gone(g) {}
  ~Owner() { *gone = true; }
};

TEST(AsyncMutex, AWaiterGoesWithItsLoopAndPassesOnAGrantItHadNotTakenUp) {
  bool owner_gone = false;
  std::vector<std::string> order;
  std::string first, second;
  asio::io_context other;
  {
    auto owner = std::make_shared<Owner>(&owner_gone);
    owner->held = owner->mu.try_lock();
    ASSERT_TRUE(owner->held);
    auto dying = std::make_unique<asio::io_context>();
    asio::co_spawn(*dying,
                   [owner, &order, &first]() -> asio::awaitable<void> { co_await take(owner->mu, "first", order, first); },
                   asio::detached);
    dying->poll();
    asio::co_spawn(other,
                   [owner, &order, &second]() -> asio::awaitable<void> { co_await take(owner->mu, "second", order, second); },
                   asio::detached);
    other.poll();
    // The mutex goes to the first waiter, whose loop is destroyed before it
    // runs again: the grant it never took passes to the second.
    owner->held.reset();
    dying.reset();
    other.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"second"}));
    EXPECT_EQ(first, "");
  }
  EXPECT_TRUE(owner_gone) << "the destroyed loop's coroutine still holds the owner";
}

TEST(AsyncMutex, AParkedOwnerIsReleasedWhenItsLoopIsDestroyed) {
  bool owner_gone = false;
  {
    auto owner = std::make_shared<Owner>(&owner_gone);
    owner->held = owner->mu.try_lock();
    asio::io_context ctx;
    std::vector<std::string> order;
    std::string outcome;
    asio::co_spawn(ctx, [owner, &order, &outcome]() -> asio::awaitable<void> { co_await take(owner->mu, "x", order, outcome); },
                   asio::detached);
    ctx.poll();
    owner.reset();
    EXPECT_FALSE(owner_gone);
  }
  EXPECT_TRUE(owner_gone) << "a coroutine parked on the mutex outlived its loop";
}

}  // namespace
}  // namespace qv
