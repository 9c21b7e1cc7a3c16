/*
 * Checks how provider bytes become cost classes and when watchers and settle waits wake. Most
 * tests use a fresh NetCostState and step its coroutines with poll(), so each can look at a wait
 * that is still parked; the last one goes through the process-wide functions.
 */
#include "core/platform/net_cost/net_cost.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/platform/net_cost/net_cost_internal.h"

namespace qv::platform {
namespace {

namespace asio = boost::asio;

class FakeCost final : public NetCostProvider {
 public:
  explicit FakeCost(std::uint8_t a) : answer(a) {}
  std::uint8_t current_cost() override { return answer.load(); }
  // Atomic because a provider may be asked on any thread while a test changes the answer.
  std::atomic<std::uint8_t> answer;
};

class NetCostTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCost> provide(std::uint8_t answer) {
    auto p = std::make_shared<FakeCost>(answer);
    state_.register_provider(p);
    return p;
  }

  // Starts wait_settled and reports whether it has completed so far.
  void start_settle_wait(bool& done, asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        ctx_, [this, &done]() -> asio::awaitable<void> {
          co_await state_.wait_settled();
          done = true;
        },
        asio::bind_cancellation_slot(slot, asio::detached));
    // Returns once nothing is ready, so `done` still being false means the wait is parked. The
    // caller's flag must outlive the coroutine, which writes to it by reference.
    ctx_.poll();
  }

  // Declared before the context so that it is destroyed after it: coroutines still parked on the
  // watch go away while the watch exists.
  detail::NetCostState state_;
  asio::io_context ctx_;
  // Without this guard a poll() that ran out of work would stop the context, and later polls would
  // run nothing.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
};

// The watch starts at Unknown, so publishing Unknown is no change and the version stays 0.
TEST_F(NetCostTest, NoProviderReadsUnknownAndWakesNobody) {
  auto sub = state_.subscribe();
  EXPECT_EQ(state_.current(), NetCostClass::Unknown);
  EXPECT_EQ(state_.watch().version(), 0u);
  EXPECT_FALSE(sub.has_changed());
}

TEST_F(NetCostTest, ProviderBytesMapToClasses) {
  struct Case {
    std::uint8_t answer;
    NetCostClass want;
  };
  const Case cases[] = {
      {0, NetCostClass::Metered},   {1, NetCostClass::Unmetered}, {2, NetCostClass::Unknown},
      {3, NetCostClass::Offline},   {255, NetCostClass::Unknown}, {4, NetCostClass::Unknown},
      {254, NetCostClass::Unknown},
  };
  auto p = provide(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    p->answer = c.answer;
    EXPECT_EQ(state_.current(), c.want);
    EXPECT_EQ(state_.watch().get(), c.want);
  }
}

TEST_F(NetCostTest, RepeatedAnswerWakesWatchersOnlyOnChange) {
  struct Watcher {
    WatchSubscriber<NetCostClass> sub;
    std::vector<NetCostClass> woken_at;
  };
  std::vector<Watcher> watchers(2, Watcher{state_.subscribe(), {}});
  asio::cancellation_signal stop[2];
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        ctx_, [&w = watchers[i]]() -> asio::awaitable<void> {
          while (co_await w.sub.changed() == WatchWake::Changed) w.woken_at.push_back(w.sub.get());
        },
        asio::bind_cancellation_slot(stop[i].slot(), asio::detached));
  }
  // Parks both watchers before anything is published, so each answer is seen separately.
  ctx_.poll();

  auto p = provide(1);
  // The first 1 raises the version to 1, the second 1 changes nothing, and 0 raises it to 2.
  for (std::uint8_t answer : {1, 1, 0}) {
    p->answer = answer;
    state_.current();
    ctx_.poll();
  }
  for (auto& w : watchers) {
    EXPECT_EQ(w.woken_at, (std::vector<NetCostClass>{NetCostClass::Unmetered, NetCostClass::Metered}));
  }
  EXPECT_EQ(state_.watch().version(), 2u);
  // Ends both loops while the watchers they refer to are still in scope.
  for (auto& s : stop) s.emit(asio::cancellation_type::terminal);
  ctx_.poll();
}

TEST_F(NetCostTest, SettledWaitCompletesAtOnceUnlessOffline) {
  auto p = provide(0);
  // 2 is Unknown, which counts as settled; only Offline holds the wait.
  for (std::uint8_t answer : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(answer));
    p->answer = answer;
    bool done = false;
    start_settle_wait(done);
    EXPECT_TRUE(done);
  }
}

TEST_F(NetCostTest, SettledWaitHoldsWhileOfflineUntilAnotherClassIsPublished) {
  auto p = provide(3);
  bool done = false;
  // The wait's own first check publishes Offline over the initial Unknown, which wakes it once; it
  // checks again, finds no change and parks.
  start_settle_wait(done);
  EXPECT_FALSE(done);

  state_.current();  // Offline again: no change, still waiting
  ctx_.poll();
  EXPECT_FALSE(done);

  p->answer = 1;
  state_.current();
  ctx_.poll();
  EXPECT_TRUE(done);
}

TEST_F(NetCostTest, SettledWaitEndsWhenClosedOrCancelled) {
  provide(3);
  bool cancelled_done = false;
  asio::cancellation_signal sig;
  start_settle_wait(cancelled_done, sig.slot());
  // The provider still answers 3, so only the cancellation can end this wait.
  sig.emit(asio::cancellation_type::terminal);
  ctx_.poll();
  EXPECT_TRUE(cancelled_done);

  bool closed_done = false;
  start_settle_wait(closed_done);
  EXPECT_FALSE(closed_done);
  state_.watch().close();
  ctx_.poll();
  EXPECT_TRUE(closed_done);
}

TEST(NetCostProcessWide, RegisteredProviderFeedsTheProcessWatch) {
  register_net_cost_provider(std::make_shared<FakeCost>(0));
  EXPECT_EQ(current_network_cost(), NetCostClass::Metered);
  EXPECT_EQ(subscribe_network_cost().get(), NetCostClass::Metered);
  // Empties the shared slot; the next read then publishes Unknown, which puts the process-wide
  // watch back to its starting class.
  register_net_cost_provider(nullptr);
  EXPECT_EQ(current_network_cost(), NetCostClass::Unknown);
}

}  // namespace
}  // namespace qv::platform
