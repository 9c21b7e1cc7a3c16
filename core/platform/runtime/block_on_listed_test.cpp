#include "core/platform/runtime/block_on_listed.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "core/platform/runtime/runtime_names.h"
#include "core/platform/runtime/runtime_test_support.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace qv {
namespace {

using namespace runtime_test;

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<int> wait_forever_then_answer() {
  co_await forever();
  co_return 1;
}

asio::awaitable<int> throw_a_fault() {
  co_await sleep_for(std::chrono::milliseconds(0));
  throw std::runtime_error("boom");
}

TEST(BlockOnListed, GivesTheResultAndLeavesNothingListedRunning) {
  auto rt = make_runtime();
  TaskList list;
  auto got = block_on_listed(*rt, list, answer());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);
  for (const auto& h : list.handles()) {
    EXPECT_TRUE(qv::testing::eventually([&] { return h.is_finished(); }));
  }
}

// The owner going away while a thread waits on a task that would wait for
// ever: the close ends the wait, quietly, and the thread sees Cancelled.
TEST(BlockOnListed, ClosingTheListEndsAWaitThatWouldNeverEndByItself) {
  qv::testing::LogCapture logs;
  auto rt = make_runtime();
  TaskList list;
  auto waited = std::async(std::launch::async, [&] { return block_on_listed(*rt, list, wait_forever_then_answer()); });
  while (list.handles().empty()) std::this_thread::yield();
  list.close();
  auto got = waited.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(logs.count(runtime_names::kTaskFailed), 0u);
  // Once closed, a new wait ends at once.
  auto late = block_on_listed(*rt, list, wait_forever_then_answer());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Cancelled);
}

TEST(BlockOnListed, ATaskThatThrowsComesBackAsItsFailure) {
  auto rt = make_runtime();
  TaskList list;
  auto got = block_on_listed(*rt, list, throw_a_fault());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Internal);
  EXPECT_NE(got.error().text.find("boom"), std::string::npos) << got.error().text;
}

}  // namespace
}  // namespace qv
