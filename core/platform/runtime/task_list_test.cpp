#include "core/platform/runtime/task_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/platform/runtime/runtime_names.h"
#include "core/platform/runtime/runtime_test_support.h"
#include "testing/eventually.h"
#include "core/platform/runtime/safe_runtime.h"
#include "testing/log_capture.h"

namespace qv {
namespace {

using namespace runtime_test;

TEST(TaskList, AddingPrunesFinishedHandlesAndKeepsTheOrder) {
  // Two tasks still hold their probes when the test ends and release them as
  // the runtime goes, so the counter must outlive the runtime.
  std::atomic<int> gone{0};
  auto rt = make_runtime();
  TaskList list;
  for (int i = 0; i < 4; ++i) rt->spawn_tracked(list, hold_forever(make_probe(gone)));
  const std::vector<JoinHandle> first = list.handles();
  ASSERT_EQ(first.size(), 4u);
  // Three of them end; the list still holds all four until it next gains one.
  for (int i : {0, 1, 3}) first[i].abort();
  ASSERT_TRUE(qv::testing::eventually([&] { return first[0].is_finished() && first[1].is_finished() && first[3].is_finished(); })) << "three tasks finished";
  ASSERT_EQ(list.handles().size(), 4u);
  EXPECT_FALSE(first[2].is_finished());

  rt->spawn_tracked(list, hold_forever(make_probe(gone)));
  const std::vector<JoinHandle> after = list.handles();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], first[2]);
  EXPECT_NE(after[1], first[2]);
  EXPECT_FALSE(after[1].is_finished());
}

TEST(TaskList, DroppingTheListStopsItsTasksQuietly) {
  qv::testing::LogCapture logs;
  auto rt = make_runtime();
  std::atomic<int> gone{0};
  {
    TaskList list;
    for (int i = 0; i < 3; ++i) rt->spawn_tracked(list, hold_forever(make_probe(gone)));
  }
  ASSERT_TRUE(qv::testing::eventually([&] { return gone.load() == 3; })) << "listed tasks stopped";
  EXPECT_EQ(logs.count(runtime_names::kTaskFailed), 0u);
  rt->block_on(sleep_for(std::chrono::milliseconds(0)));  // the runtime still serves
}

// What an owner's parts spawn while the owner goes: once the list is closed
// a task added is stopped at once and never listed.
TEST(TaskList, AClosedListStopsWhatIsAddedAfterAndKeepsNothing) {
  auto rt = make_runtime();
  std::atomic<int> gone{0};
  TaskList list;
  rt->spawn_tracked(list, hold_forever(make_probe(gone)));
  list.close();
  ASSERT_TRUE(qv::testing::eventually([&] { return gone.load() == 1; })) << "the listed task stopped";
  for (int i = 0; i < 2; ++i) rt->spawn_tracked(list, hold_forever(make_probe(gone)));
  EXPECT_TRUE(list.handles().empty());
  ASSERT_TRUE(qv::testing::eventually([&] { return gone.load() == 3; })) << "tasks added after the close stopped";
}

TEST(TaskList, OutlivingItsRuntimeIsHarmless) {
  TaskList list;
  std::atomic<int> gone{0};
  auto rt = make_runtime();
  rt->spawn_tracked(list, hold_forever(make_probe(gone)));
  rt.reset();
  EXPECT_EQ(gone.load(), 1);  // destroyed with the runtime
  list.abort_all();
}

TEST(TaskGuard, TheTaskGetsTheFlagAndDroppingTheGuardStopsIt) {
  auto rt = make_runtime();
  std::atomic<int> gone{0};
  std::atomic<bool> started{false};
  StopFlag seen;
  auto guard = rt->spawn_task_handle([&, probe = make_probe(gone)](StopFlag flag) -> asio::awaitable<void> {
    seen = flag;
    started = true;
    co_await forever();
    (void)probe;
  });
  ASSERT_TRUE(qv::testing::eventually([&] { return started.load(); })) << "guarded task started";
  EXPECT_EQ(seen, guard->stop_flag());
  EXPECT_FALSE(seen->load());
  JoinHandle handle = guard->handle();
  guard.reset();
  ASSERT_TRUE(qv::testing::eventually([&] { return handle.is_finished(); })) << "guarded task stopped";
  EXPECT_TRUE(seen->load());
  ASSERT_TRUE(qv::testing::eventually([&] { return gone.load() == 1; })) << "guarded task released what it held";
}

}  // namespace
}  // namespace qv
