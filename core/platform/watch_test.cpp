#include "core/platform/watch.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qv::platform {
namespace {

namespace asio = boost::asio;

class WatchTest : public ::testing::Test {
 protected:
  // Parks one wait on `sub` and records how it ended.
  void start_wait(WatchSubscriber<int>& sub, std::optional<WatchWake>& out, asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        ctx_, [&sub, &out]() -> asio::awaitable<void> { out = co_await sub.changed(); },
        asio::bind_cancellation_slot(slot, asio::detached));
    ctx_.poll();
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
};

TEST_F(WatchTest, PublishChangesVersionOnlyForADifferentValue) {
  Watch<int> w(7);
  auto sub = w.subscribe();
  EXPECT_FALSE(w.publish(7));
  EXPECT_EQ(w.version(), 0u);
  EXPECT_FALSE(sub.has_changed());
  EXPECT_TRUE(w.publish(8));
  EXPECT_EQ(w.version(), 1u);
  EXPECT_TRUE(sub.has_changed());
  EXPECT_EQ(sub.get(), 8);
}

TEST_F(WatchTest, UnseenChangeCompletesAtOnceAndIsThenSeen) {
  Watch<int> w(0);
  auto sub = w.subscribe();
  w.publish(1);
  w.publish(2);
  std::optional<WatchWake> first, second;
  start_wait(sub, first);
  EXPECT_EQ(first, WatchWake::Changed);  // both changes are covered by one wake
  EXPECT_FALSE(sub.has_changed());
  start_wait(sub, second);
  EXPECT_FALSE(second.has_value());
  w.publish(3);
  ctx_.poll();
  EXPECT_EQ(second, WatchWake::Changed);
}

// Many threads publishing the same new value are one change: one version step,
// one wake for each parked waiter.
TEST_F(WatchTest, ConcurrentEqualPublishesWakeEachWaiterOnce) {
  Watch<int> w(0);
  std::vector<WatchSubscriber<int>> subs(4, w.subscribe());
  std::vector<std::optional<WatchWake>> got(subs.size());
  for (std::size_t i = 0; i < subs.size(); ++i) start_wait(subs[i], got[i]);

  std::atomic<int> changed{0};
  std::vector<std::thread> publishers;
  for (int i = 0; i < 8; ++i) publishers.emplace_back([&] { changed += w.publish(5) ? 1 : 0; });
  for (auto& t : publishers) t.join();
  ctx_.poll();

  EXPECT_EQ(changed.load(), 1);
  EXPECT_EQ(w.version(), 1u);
  for (auto& g : got) EXPECT_EQ(g, WatchWake::Changed);
  for (auto& s : subs) EXPECT_FALSE(s.has_changed());
}

TEST_F(WatchTest, CloseEndsParkedAndLaterWaitsAfterUnseenChanges) {
  Watch<int> w(0);
  auto parked = w.subscribe();
  auto lagging = w.subscribe();
  std::optional<WatchWake> a, b1, b2;
  start_wait(parked, a);
  w.publish(1);  // wakes `parked`; `lagging` has not looked yet
  ctx_.poll();
  EXPECT_EQ(a, WatchWake::Changed);

  a.reset();
  start_wait(parked, a);
  w.close();
  ctx_.poll();
  EXPECT_EQ(a, WatchWake::Closed);

  start_wait(lagging, b1);  // the change before the close is still reported
  start_wait(lagging, b2);
  EXPECT_EQ(b1, WatchWake::Changed);
  EXPECT_EQ(b2, WatchWake::Closed);
}

TEST_F(WatchTest, DestroyingTheWatchClosesParkedWaits) {
  std::optional<WatchWake> got;
  std::optional<WatchSubscriber<int>> sub;
  {
    Watch<int> w(0);
    sub.emplace(w.subscribe());
    start_wait(*sub, got);
  }
  ctx_.poll();
  EXPECT_EQ(got, WatchWake::Closed);
}

// The owner of a watch whose own coroutine waits on it: the frame holds the
// owner and the owner's watch holds the frame's resumption. Nothing will ever
// publish; only the end of the io_context can end the wait.
struct SelfWatchingOwner {
  Watch<int> watch{0};
  WatchSubscriber<int> sub = watch.subscribe();
};

TEST(WatchContextEnd, AWaitStillParkedWhenItsContextEndsIsDestroyedWithIt) {
  std::weak_ptr<SelfWatchingOwner> seen;
  bool resumed = false;
  {
    asio::io_context ctx;
    auto owner = std::make_shared<SelfWatchingOwner>();
    seen = owner;
    asio::co_spawn(
        ctx,
        [owner, &resumed]() -> asio::awaitable<void> {
          (void)co_await owner->sub.changed();
          resumed = true;
        },
        asio::detached);
    owner.reset();
    ctx.poll();
    ASSERT_FALSE(seen.expired());  // parked, held only by its own frame
  }
  EXPECT_TRUE(seen.expired());
  EXPECT_FALSE(resumed);
}

TEST_F(WatchTest, CancelledWaitEndsAndLaterChangesAreUnaffected) {
  Watch<int> w(0);
  auto sub = w.subscribe();
  asio::cancellation_signal sig;
  std::optional<WatchWake> got;
  start_wait(sub, got, sig.slot());
  ASSERT_FALSE(got.has_value());
  sig.emit(asio::cancellation_type::terminal);
  ctx_.poll();
  EXPECT_EQ(got, WatchWake::Cancelled);

  w.publish(1);  // nothing parked any more
  ctx_.poll();
  std::optional<WatchWake> again;
  start_wait(sub, again);
  EXPECT_EQ(again, WatchWake::Changed);
}

}  // namespace
}  // namespace qv::platform
