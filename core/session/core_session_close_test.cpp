// Dropping the core while a task's step still holds the session: the drop
// returns once the session has gone and its folder is free again.
#include "core/session/core_session_close.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/session/close_test_support_internal.h"
#include "core/session/session_test_env_internal.h"
#include "testing/eventually.h"
#include "testing/joined_thread.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace detail_core_session_close_test {

using qv::session::testing::GiveUp;
using qv::session::testing::hold_until_gone;
using qv::session::testing::SessionEnv;

TEST(CoreSessionClose, ADropAStepOutlivedReturnsWithTheFolderFreeToOpenAgain) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  const std::weak_ptr<CoreSession> shell = core;
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  // The step holds what it upgraded its weak handle to until the shell's
  // handle is gone.
  hold_until_gone(*core->runtime(), core->weak_from_this().lock(), shell, give_up);
  core.reset();
  auto again = env.try_open();
  give_up->store(true);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE((*again)->identity().installed());
}

// A task's step holds the session past the drop's warning: the drop still
// returns only once every task of the core has ended, its runtime with
// them, and the folder is free. (Returning at the warning let a test take
// back the clock a dial watch still slept on.)
TEST(CoreSessionClose, ADropHeldPastItsWarningReturnsOnlyOnceTheCoreHasEnded) {
  qv::testing::LogCapture logs;
  SessionEnv env;
  env.provision_account();
  env.close_warning = std::chrono::milliseconds(0);
  auto core = env.open();
  ASSERT_TRUE(core);
  const std::weak_ptr<SafeRuntime> runtime = core->runtime();
  const auto never = std::make_shared<int>(0);
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  hold_until_gone(*core->runtime(), core->weak_from_this().lock(), std::weak_ptr<int>(never), give_up);
  std::atomic<bool> ended_on_return{false};
  qv::testing::JoinedThread dropper([&] { give_up->store(true); }, [&] {
    core.reset();
    ended_on_return = runtime.expired();
  });
  ASSERT_TRUE(qv::testing::eventually([&] { return logs.count(kCoreStillHeld) == 1; }));
  give_up->store(true);
  dropper.join();
  EXPECT_TRUE(ended_on_return.load());
  EXPECT_TRUE(env.try_open());
}

// Something else still holds the runtime past the warning: the wait goes on
// until the runtime has ended, as its tasks may still reach the session.
TEST(CoreSessionClose, AwaitingTheRuntimeWaitsPastTheWarningUntilItHasEnded) {
  qv::testing::LogCapture logs;
  auto made = SafeRuntime::create();
  ASSERT_TRUE(made);
  std::shared_ptr<SafeRuntime> dropped = std::move(*made);
  std::shared_ptr<SafeRuntime> other = dropped;
  const auto end = dropped->ended();
  std::atomic<bool> ended_on_return{false};
  qv::testing::JoinedThread closer([&] { other.reset(); }, [&] {
    release_and_await_runtime(dropped, std::chrono::milliseconds(0));
    ended_on_return = end.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  ASSERT_TRUE(qv::testing::eventually([&] { return logs.count(kRuntimeStillHeld) == 1; }));
  other.reset();
  closer.join();
  EXPECT_TRUE(ended_on_return.load());
  EXPECT_EQ(logs.count(kRuntimeStillHeld), 1U);
}

// The shell's handle goes on a runtime's thread and a task's step lets go of
// the session last, there too: the session ends on a thread of its own, which
// the wait for dropped runtimes covers.
TEST(CoreSessionClose, ASessionEndingOffARuntimesThreadIsCoveredByTheWaitForDroppedRuntimes) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  const std::weak_ptr<CoreSession> shell = core;
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SafeRuntime> rt = core->runtime();
  const auto let_go = hold_until_gone(*rt, core->weak_from_this().lock(), shell, give_up);
  auto drop = [](std::shared_ptr<CoreSession> c) -> boost::asio::awaitable<void> {
    c.reset();
    co_return;
  };
  auto dropping = drop(std::move(core));
  ASSERT_TRUE(rt->block_on(std::move(dropping)));
  rt.reset();
  // The holder's release starts the session's end; the wait covers it from then on.
  ASSERT_TRUE(qv::testing::eventually([&] { return let_go->load(); }));
  SafeRuntime::wait_for_dropped_runtimes();
  auto again = env.try_open();
  give_up->store(true);
  ASSERT_TRUE(again) << again.error().text;
}

// A plain thread that keeps the runtime (for a line it still has to tear
// down) and lets go of the session last, after the shell's drop: the session
// does not end on that thread, whose runtime it would wait for.
TEST(CoreSessionClose, AThreadHoldingTheRuntimeThatLetsGoLastAfterTheDropDoesNotWaitForItself) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  const std::weak_ptr<CoreSession> shell = core;
  std::atomic<bool> let_go{false};
  std::atomic<bool> give_up{false};
  qv::testing::JoinedThread holder([&] { give_up = true; },
                                   [&, held = core->weak_from_this().lock(), rt = core->runtime()]() mutable {
                                     while (!shell.expired() && !give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                     held.reset();
                                     let_go = true;
                                     rt.reset();
                                   });
  qv::testing::JoinedThread dropper([] {}, [&] { core.reset(); });
  ASSERT_TRUE(qv::testing::eventually([&] { return let_go.load(); }));
  dropper.join();
  EXPECT_TRUE(env.try_open());
}

// A command's worker holds a copy of the shell's handle after the program's
// own drop: a program that returned from main then would run its statics'
// destructors under the core's threads. The wait for closed sessions lasts
// until the worker has let go and the session is gone, folder lock and all.
TEST(CoreSessionClose, TheWaitForClosedSessionsLastsUntilAWorkerHoldingTheShellsHandleLetsGo) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread worker([held = core, released]() mutable {
    released.wait();
    held.reset();
  });
  core.reset();
  EXPECT_FALSE(wait_for_closed_sessions(std::chrono::milliseconds(0))) << "the worker still holds the session";
  release.set_value();
  EXPECT_TRUE(await_core_sessions_end(std::chrono::seconds(60)));
  EXPECT_TRUE(env.try_open()) << "the session had not ended when the wait returned";
  worker.join();
}

}  // namespace detail_core_session_close_test
}  // namespace qv::session
