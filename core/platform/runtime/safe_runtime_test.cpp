#include "core/platform/runtime/safe_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/runtime_names.h"
#include "core/platform/runtime/runtime_test_support.h"
#include "testing/eventually.h"
#include "core/platform/runtime/thread_name.h"
#include "testing/log_capture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace runtime_test;

// --- block_on -------------------------------------------------------------

// Returns `value` once `want` callers have arrived, so it ends only if all of
// them are in flight together.
asio::awaitable<int> rendezvous(std::atomic<int>& arrived, int want, int value) {
  ++arrived;
  while (arrived.load() < want) co_await sleep_for(1ms);
  co_return value;
}

TEST(BlockOn, ManyPlainThreadsBlockAtOnceEachOnlyItself) {
  auto rt = make_runtime();
  constexpr int kThreads = 6;
  std::atomic<int> arrived{0};
  std::vector<int> results(kThreads, -1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { results[i] = *rt->block_on(rendezvous(arrived, kThreads, i * 10)); });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], i * 10);
}

asio::awaitable<int> throws_after_a_step() {
  co_await sleep_for(0ms);
  throw std::runtime_error("step failed");
}

asio::awaitable<Status> fails_after_a_step() {
  co_await sleep_for(0ms);
  throw std::runtime_error("step failed");
}

// Nothing thrown crosses block_on: the exception is logged once and becomes
// the task's error, in the task's own Result type when it has one.
TEST(BlockOn, TurnsWhatTheTaskThrewIntoAnInternalError) {
  auto rt = make_runtime();
  ::qv::testing::LogCapture logs;
  const QvError want(ErrorKind::Internal, "a task ended with an exception: step failed");
  Result<int> plain = rt->block_on(throws_after_a_step());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), want);
  Status status = rt->block_on(fails_after_a_step());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), want);
  EXPECT_EQ(logs.count("a task ended with an exception"), 2u);
  std::atomic<int> arrived{0};
  EXPECT_EQ(rt->block_on(rendezvous(arrived, 1, 5)), 5);
}

asio::awaitable<void> nested_block_on(SafeRuntime* rt) {
  rt->block_on(sleep_for(0ms));
  co_return;
}

TEST(BlockOnDeathTest, OnAWorkerWithoutRunBlockingIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto rt = make_runtime();
        rt->block_on(nested_block_on(rt.get()));
      },
      "block_on called on a runtime worker");
}

// --- run_blocking -----------------------------------------------------------

asio::awaitable<void> tick_forever(std::atomic<int>& ticks) {
  for (;;) {
    ++ticks;
    co_await sleep_for(1ms);
  }
}

// Ends once both blockers are blocked and the ticker has moved on meanwhile.
asio::awaitable<void> wait_for_ticks(std::atomic<int>& blocked, std::atomic<int>& ticks) {
  while (blocked.load() < 2) co_await sleep_for(1ms);
  const int from = ticks.load();
  while (ticks.load() < from + 5) co_await sleep_for(1ms);
}

// Occupies the worker it runs on inside run_blocking, around a block_on.
asio::awaitable<void> blocker(SafeRuntime* rt, std::atomic<int>& blocked, std::atomic<int>& ticks,
                              std::atomic<int>& done) {
  run_blocking([&] {
    ++blocked;
    rt->block_on(wait_for_ticks(blocked, ticks));
  });
  ++done;
  co_return;
}

TEST(RunBlocking, AroundBlockOnOnBothWorkersTheOtherTasksKeepRunning) {
  auto rt = make_runtime();
  std::atomic<int> ticks{0}, blocked{0}, done{0};
  JoinHandle ticker = rt->spawn(tick_forever(ticks));
  // With both workers blocked, only a stand-in thread can run the ticker and
  // the two block_on tasks.
  rt->spawn(blocker(rt.get(), blocked, ticks, done));
  rt->spawn(blocker(rt.get(), blocked, ticks, done));
  ASSERT_TRUE(qv::testing::eventually([&] { return done.load() == 2; })) << "both blocking sections ended";
  ticker.abort();
  ASSERT_TRUE(qv::testing::eventually([&] { return ticker.is_finished(); })) << "ticker aborted";
}

struct Runner {
  std::thread::id id;
  std::string name;
};

asio::awaitable<Runner> who_runs_this() { co_return Runner{std::this_thread::get_id(), current_thread_name()}; }

// A listener that calls a synchronous entry point from a blocking section:
// its task goes to the free worker, not to the blocked worker's context,
// where it could only finish once a relief had been called in.
asio::awaitable<void> block_on_inside_a_section(SafeRuntime* rt, Runner& outer, Runner& inner) {
  outer = co_await who_runs_this();
  run_blocking([&] { inner = rt->block_on(who_runs_this()).value_or(Runner{}); });
}

TEST(RunBlocking, ABlockOnInsideASectionRunsOnTheOtherWorker) {
  auto rt = make_runtime();
  Runner outer, inner;
  rt->block_on(block_on_inside_a_section(rt.get(), outer, inner));
  EXPECT_EQ(outer.name, runtime_names::kWorkerThread);
  EXPECT_EQ(inner.name, runtime_names::kWorkerThread);
  EXPECT_NE(inner.id, outer.id);
}

TEST(RunBlocking, OffTheRuntimeRunsInPlace) {
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(run_blocking([&] { return std::this_thread::get_id(); }), caller);
}

// --- run_client_callback ----------------------------------------------------

asio::awaitable<void> notify_phases(SafeRuntime* rt, std::function<void(int)> listener, int phases) {
  for (int phase = 1; phase <= phases; ++phase) {
    co_await rt->run_client_callback([&listener, phase] { listener(phase); });
  }
}

TEST(RunClientCallback, AThrowingListenerIsLoggedOnceAndGetsTheNextCall) {
  qv::testing::LogCapture logs;
  auto rt = make_runtime();
  std::mutex mu;
  std::vector<int> seen;
  std::vector<std::string> threads;
  auto listener = [&](int phase) {
    {
      std::lock_guard lock(mu);
      seen.push_back(phase);
      threads.push_back(current_thread_name());
    }
    if (phase == 1) throw std::runtime_error("listener broke");
  };
  rt->block_on(notify_phases(rt.get(), listener, 3));

  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  for (const auto& name : threads) EXPECT_EQ(name, runtime_names::kBlockingThread);
  ASSERT_EQ(logs.count(runtime_names::kClientCallbackPanicked), 1u);
  for (const auto& e : logs.events()) {
    if (e.message != runtime_names::kClientCallbackPanicked) continue;
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, runtime_names::kLogTarget);
    EXPECT_EQ(e.fields, " error=listener broke");
  }
}

// --- spawn ------------------------------------------------------------------

asio::awaitable<void> fails_on_a_worker(std::string& where) {
  where = current_thread_name();
  co_await sleep_for(0ms);
  throw std::runtime_error("task broke");
}

TEST(Spawn, ATaskThatThrowsIsLoggedAndTheRuntimeCarriesOn) {
  qv::testing::LogCapture logs;
  auto rt = make_runtime();
  std::string where;
  JoinHandle h = rt->spawn(fails_on_a_worker(where));
  ASSERT_TRUE(qv::testing::eventually([&] { return h.is_finished(); })) << "failing task ended";
  EXPECT_EQ(where, runtime_names::kWorkerThread);
  ASSERT_EQ(logs.count(runtime_names::kTaskFailed), 1u);
  EXPECT_EQ(logs.events().back().fields, " error=task broke");
  std::atomic<int> arrived{0};
  EXPECT_EQ(rt->block_on(rendezvous(arrived, 1, 3)), 3);
}

// --- handle and drop -------------------------------------------------------

TEST(RuntimeHandle, FindingTheRuntimeGoneIsAnError) {
  auto rt = make_runtime();
  RuntimeHandle handle = rt->handle();
  ASSERT_TRUE(handle.runtime());
  EXPECT_EQ(handle.runtime()->get(), rt.get());
  rt.reset();
  for (const RuntimeHandle& h : {handle, RuntimeHandle{}}) {
    auto got = h.runtime();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), QvError(ErrorKind::Internal, "SafeRuntime used after drop"));
  }
}

// Counts the threads that ran arm() and have since ended.
std::atomic<int> g_armed{0};
std::atomic<int> g_ended{0};
struct ThreadEndSentinel {
  bool armed = false;
  ~ThreadEndSentinel() {
    if (armed) ++g_ended;
  }
};
thread_local ThreadEndSentinel t_sentinel;
void arm() {
  if (t_sentinel.armed) return;
  t_sentinel.armed = true;
  ++g_armed;
}

// Arms a worker and a pool thread.
asio::awaitable<void> arm_threads(SafeRuntime* rt) {
  arm();
  co_await rt->run_client_callback(arm);
}

TEST(SafeRuntimeDrop, FromAPlainThreadReturnsAfterItsThreadsEnded) {
  g_armed = 0;
  g_ended = 0;
  auto rt = make_runtime();
  rt->block_on(arm_threads(rt.get()));
  ASSERT_EQ(g_armed.load(), 2);
  const auto ended = rt->ended();
  rt.reset();
  EXPECT_EQ(g_ended.load(), 2);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
}

// Holds the worker it runs on in a blocking section until `release`.
asio::awaitable<void> hold_in_section(std::atomic<int>& blocked, std::atomic<bool>& release) {
  run_blocking([&] {
    ++blocked;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  co_return;
}

asio::awaitable<void> arm_here(std::atomic<bool>& armed) {
  arm();
  armed = true;
  co_return;
}

// With both workers held in long blocking sections only a relief thread can
// run a task; the relief ends with the runtime's other threads.
TEST(SafeRuntimeDrop, AReliefCalledInForLongSectionsEndsWithTheRest) {
  g_armed = 0;
  g_ended = 0;
  std::atomic<int> blocked{0};
  std::atomic<bool> release{false}, armed{false};
  auto rt = make_runtime();
  rt->spawn(hold_in_section(blocked, release));
  rt->spawn(hold_in_section(blocked, release));
  ASSERT_TRUE(qv::testing::eventually([&] { return blocked.load() == 2; })) << "both workers in a blocking section";
  rt->spawn(arm_here(armed));
  ASSERT_TRUE(qv::testing::eventually([&] { return armed.load(); })) << "a relief ran the task";
  release = true;
  rt.reset();
  EXPECT_EQ(g_armed.load(), 1);
  EXPECT_EQ(g_ended.load(), 1);
}

asio::awaitable<void> drop_last_reference(std::shared_ptr<SafeRuntime> rt, std::atomic<bool>& released,
                                          std::atomic<bool>& returned) {
  co_await arm_threads(rt.get());
  while (!released.load()) co_await sleep_for(1ms);
  rt.reset();  // the last reference: this worker must not wait for itself
  returned = true;
}

TEST(SafeRuntimeDrop, FromInsideATaskReturnsAtOnceAndTheThreadsEndLater) {
  g_armed = 0;
  g_ended = 0;
  std::atomic<bool> released{false}, returned{false};
  std::atomic<int> pending_gone{0};
  auto rt = make_runtime();
  const auto ended = rt->ended();
  rt->spawn(hold_forever(make_probe(pending_gone)));
  rt->spawn(drop_last_reference(rt, released, returned));
  rt.reset();
  released = true;
  ASSERT_TRUE(qv::testing::eventually([&] { return returned.load(); })) << "drop inside a task returned";
  // Ended in the background: the threads, then the pending task destroyed
  // with the runtime, and only then says so.
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "a guard against a hang, not a bound";
  EXPECT_EQ(g_armed.load(), 2);
  EXPECT_EQ(g_ended.load(), 2);
  EXPECT_EQ(pending_gone.load(), 1);
}

// Waits on a timer made elsewhere: possibly one of the other worker's context.
asio::awaitable<void> wait_on(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<void> probe) {
  co_await timer->async_wait(asio::use_awaitable);
  (void)probe;
}

// A task parked on the other context's timer is destroyed with that context,
// and its ending reaches back into its own: the crossings both ways end
// cleanly (the sanitizer build sees a context touched after it was gone).
TEST(SafeRuntimeDrop, TasksWaitingAcrossTheTwoContextsAreDestroyedCleanly) {
  std::atomic<int> gone{0};
  auto rt = make_runtime();
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  // From a plain thread the contexts are handed out in turn, so timers 0 and
  // 1 sit on different contexts, and so do the tasks spawned next.
  for (int i = 0; i < 2; ++i)
    timers.push_back(std::make_shared<asio::steady_timer>(rt->executor(), std::chrono::steady_clock::time_point::max()));
  for (int i = 0; i < 4; ++i) rt->spawn(wait_on(timers[(i + 1) % 2], make_probe(gone)));
  // Let the tasks reach their waits.
  rt->block_on(sleep_for(20ms));
  timers.clear();
  rt.reset();
  EXPECT_EQ(gone.load(), 4);
}

// What a runtime's thread hands off to end elsewhere is waited for as a
// dropped runtime is: a fixture's wait covers it.
TEST(SafeRuntimeDrop, WaitingForDroppedRuntimesCoversWhatEndsInTheBackground) {
  std::promise<void> go;
  std::atomic<bool> done{false};
  SafeRuntime::end_in_background("qv-test-end", [started = go.get_future().share(), &done] {
    started.wait();
    done = true;
  });
  std::atomic<bool> done_when_waited{false};
  std::thread waiter([&] {
    SafeRuntime::wait_for_dropped_runtimes();
    done_when_waited = done.load();
  });
  go.set_value();
  waiter.join();
  EXPECT_TRUE(done_when_waited.load());
}

}  // namespace
}  // namespace qv
