#include "core/platform/runtime/tracked_block_on.h"

#include <gtest/gtest.h>

#include <future>

#include "core/platform/runtime/runtime_test_support.h"
#include "testing/eventually.h"

namespace qv {
namespace {

using namespace runtime_test;

asio::awaitable<int> answer_after_forever() {
  co_await forever();
  co_return 42;
}

asio::awaitable<int> answer_now() { co_return 42; }

TEST(TrackedBlockOn, AWaitEndsWithItsResultOrWithNoneWhenItsListCloses) {
  auto rt = make_runtime();
  TaskList done;
  EXPECT_EQ(block_on_tracked(*rt, done, answer_now()), std::optional<int>(42));
  TaskList list;
  // A wait blocked on something that never comes returns once its owner closes the list.
  auto waiting = std::async(std::launch::async, [&] { return block_on_tracked(*rt, list, answer_after_forever()); });
  ASSERT_TRUE(qv::testing::eventually([&] { return list.handles().size() == 1; }));
  list.close();
  EXPECT_EQ(waiting.get(), std::nullopt);
  // Once closed, a new wait ends at once.
  EXPECT_EQ(block_on_tracked(*rt, list, answer_after_forever()), std::nullopt);
}

}  // namespace
}  // namespace qv
