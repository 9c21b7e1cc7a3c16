#include "core/session/profile_gossip/gossip_queue.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/joined_thread.h"
#include "testing/manual_clock.h"

namespace qv::session {
namespace gossip_queue_test_detail {

constexpr std::chrono::milliseconds kWindow{250};

struct Walks {
  std::mutex mu;
  std::vector<std::size_t> sizes;
  std::size_t count() {
    std::lock_guard l(mu);
    return sizes.size();
  }
};

TEST(GossipQueue, ABurstWithinTheWindowWalksOnceAndALaterEditWalksAgain) {
  qv::testing::ManualClock clock;
  GossipQueue queue;
  Walks walks;
  // Ten edits of four keys before the worker looks: one burst.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.push("k" + std::to_string(i % 4)));
  // A failed step closes the queue, so the worker ends before the test does.
  qv::testing::JoinedThread worker([&] { queue.close(); }, [&] {
    profile_gossip_worker(
        queue,
        [&](std::size_t keys) {
          std::lock_guard l(walks.mu);
          walks.sizes.push_back(keys);
          return true;
        },
        clock, kWindow);
  });
  // Nothing is walked before the window has passed on the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(walks.count(), 0u);
  // The worker takes its deadline when it takes a burst's first key, which
  // may come after any one step: the clock moves on in steps until it walks.
  auto step_until = [&](std::size_t n) {
    return ::qv::testing::eventually([&] {
      clock.advance(50);
      return walks.count() == n;
    });
  };
  ASSERT_TRUE(step_until(1));
  // An edit after the burst ended starts a second walk.
  ASSERT_TRUE(queue.push("k9"));
  ASSERT_TRUE(step_until(2));
  queue.close();
  worker.join();
  EXPECT_EQ(walks.sizes, (std::vector<std::size_t>{4, 1}));
  EXPECT_FALSE(queue.push("late")) << "a closed queue takes no key: the next edit starts a new worker";
}

TEST(GossipQueue, AWorkerWhoseCoreIsGoneEndsAndClosesItsQueue) {
  qv::testing::ManualClock clock;
  GossipQueue queue;
  ASSERT_TRUE(queue.push("k"));
  queue.close();  // drained before the window: the burst ends at once
  std::size_t walked = 0;
  profile_gossip_worker(queue, [&](std::size_t) { return ++walked, false; }, clock, kWindow);
  EXPECT_EQ(walked, 1u);
  EXPECT_TRUE(queue.closed());
}

}  // namespace gossip_queue_test_detail
}  // namespace qv::session
