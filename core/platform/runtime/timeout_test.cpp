#include "core/platform/runtime/timeout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/platform/runtime/runtime_test_support.h"
#include "testing/eventually.h"
#include "testing/completes_on_cancel.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv {
namespace {

using namespace std::chrono;
using namespace runtime_test;
using Tp = steady_clock::time_point;

TEST(DeadlineAfter, IsNowPlusTheLimitAndNeverOverflows) {
  const Tp now{hours(1)};
  const auto room_ns = (Tp::max() - now).count();
  struct Case {
    const char* name;
    Tp got;
    Tp want;
  } cases[] = {
      {"5 ms", deadline_after(now, milliseconds(5)), now + milliseconds(5)},
      {"zero", deadline_after(now, seconds(0)), now},
      {"negative", deadline_after(now, seconds(-3)), now},
      {"just fits", deadline_after(now, nanoseconds(room_ns - 1)), Tp::max() - nanoseconds(1)},
      {"exactly the room", deadline_after(now, nanoseconds(room_ns)), Tp::max()},
      {"ms max", deadline_after(now, milliseconds::max()), Tp::max()},
      {"hours max", deadline_after(now, hours::max()), Tp::max()},
      {"unsigned max", deadline_after(now, duration<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())),
       Tp::max()},
      {"32-bit ms max", deadline_after(now, duration<std::int32_t, std::milli>(INT32_MAX)),
       now + milliseconds(INT32_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

asio::awaitable<int> never_answers() {
  co_await forever();
  co_return 0;
}
asio::awaitable<int> answers(int v) { co_return v; }

asio::awaitable<int> throws_at_once() {
  throw std::runtime_error("no answer today");
  co_return 0;
}

TEST(WithTimeout, GivesTheResultOrTimedOut) {
  auto rt = make_runtime();
  EXPECT_EQ(*rt->block_on(with_timeout(milliseconds(0), never_answers())), std::unexpected(TimedOut{}));
  auto answered = *rt->block_on(with_timeout(milliseconds::max(), answers(7)));
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, 7);
  auto slept = *rt->block_on(with_timeout(hours::max(), sleep_for(milliseconds(0))));
  EXPECT_TRUE(slept && *slept);
}

// A task that throws ends the wait at once, however far off the limit is, and
// its exception comes back as an error, logged once.
TEST(WithTimeout, TurnsWhatTheTaskThrewIntoAnInternalError) {
  auto rt = make_runtime();
  ::qv::testing::LogCapture logs;
  auto r = *rt->block_on(with_timeout(hours::max(), throws_at_once()));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), QvError(ErrorKind::Internal, "a task ended with an exception: no answer today"));
  EXPECT_EQ(logs.count("a task ended with an exception"), 1u);
}

// The limit passes while the step's own completion is queued behind the
// timer's handler (qv::testing::completes_on_cancel): a step that still
// succeeds hands back what it got, which exists nowhere else; one that fails
// after the cancel reads as the timeout.
TEST(WithTimeout, AStepDoneAsTheLimitPassesKeepsItsSuccess) {
  auto rt = make_runtime();
  struct Case {
    const char* name;
    Result<int> step;
    std::optional<int> want;  // none: TimedOut
  } cases[] = {
      {"success", 7, 7},
      {"failure", fail(ErrorKind::Transport, "read: cancelled"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = *rt->block_on(with_timeout(milliseconds(0), ::qv::testing::completes_on_cancel(c.step)));
    if (!c.want) {
      EXPECT_FALSE(got) << "a failure after the cancel is the timeout";
      continue;
    }
    ASSERT_TRUE(got) << "timed out, though the step had its result";
    ASSERT_TRUE(*got) << got->error().text;
    EXPECT_EQ(**got, *c.want);
  }
}

// The same rule with the bound on a clock a test steps: a read whose line
// came in the deadline's own turn keeps it; a task that ends first is never
// cut; one that never answers times out once the clock gets there.
TEST(WithTimeoutOnAClock, KeepsWhatTheTaskHadAtItsDeadline) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result<int>>()> task;
    std::uint64_t deadline_ahead;  // ms after now; 0: reached at once
    std::optional<int> want;       // none: TimedOut
  } cases[] = {
      {"a success in the deadline's turn", [] { return ::qv::testing::completes_on_cancel(Result<int>(7)); }, 0, 7},
      {"a failure in the deadline's turn",
       [] { return ::qv::testing::completes_on_cancel(Result<int>(fail(ErrorKind::Transport, "read: cancelled"))); }, 0,
       std::nullopt},
      {"an answer before the deadline", [] { return []() -> asio::awaitable<Result<int>> { co_return 5; }(); }, 1'000, 5},
      {"no answer", []() -> asio::awaitable<Result<int>> { co_return co_await never_answers(); }, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ::qv::testing::SteppedClock clock;
    auto got = ::qv::testing::run_awaitable(io, with_timeout(clock, clock.mono_ms() + c.deadline_ahead, c.task()));
    ASSERT_TRUE(got) << "the wait did not end";
    if (!c.want) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got) << "timed out, though the task had its result";
    ASSERT_TRUE(**got) << (*got)->error().text;
    EXPECT_EQ(***got, *c.want);
  }
}

asio::awaitable<void> wait_long_for_nothing() { (void)co_await with_timeout(hours(1), never_answers()); }

// Aborting the caller reaches the task it waits for: the wait does not hang
// on until the limit.
TEST(WithTimeout, AnAbortOfTheCallerEndsTheWaitAtOnce) {
  auto rt = make_runtime();
  ::qv::testing::LogCapture logs;
  JoinHandle task = rt->spawn(wait_long_for_nothing());
  rt->block_on(sleep_for(milliseconds(20)));
  task.abort();
  ASSERT_TRUE(qv::testing::eventually([&] { return task.is_finished(); })) << "the aborted wait ended";
}

}  // namespace
}  // namespace qv
