/*
 * Drives DiscoveryRestart against a fake discovery that counts its starts and stops, through a
 * table of account changes, then a cancelled resume, a failing restart and a restart without
 * verbs. The last test goes through an opened session and the sign-out hook, so it covers the
 * wiring as well as the decision.
 */
#include "core/session/discovery/discovery_restart.h"

#include <gtest/gtest.h>

#include "core/session/core_session.h"
#include "core/session/discovery/discovery_restart_hooks.h"
#include "core/session/session_hooks.h"
#include "core/session/session_test_env_internal.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace {

// A discovery the verbs drive: running or not, with the calls counted.
struct FakeDiscovery {
  bool running = false;
  int starts = 0, stops = 0;
  std::optional<QvError> start_fails;
  DiscoveryRestart restart;

  // The verbs capture this object, so it must stay in place while they are stored. The stop also
  // clears the resume mark, which puts the order inside on_account_change to the test: a mark set
  // before the stop would be lost.
  DiscoveryVerbs verbs() {
    return {[this]() -> Status {
              // Counted before it can fail, so a failed start still shows as one attempt.
              ++starts;
              if (start_fails) return fail(*start_fails);
              running = true;
              return {};
            },
            [this] {
              ++stops;
              running = false;
              restart.note_stopped();
            },
            [this] { return running; }};
  }
};

TEST(DiscoveryRestart, AccountChangesStopAndRestartTheLanDiscovery) {
  struct Case {
    const char* name;
    bool running;
    bool resume_before;  // an earlier account loss stopped it
    bool has_account;
    int starts, stops;
    bool resume_after;
  };
  const Case cases[] = {
      {"account gone while running: stopped, to resume", true, false, false, 0, 1, true},
      {"account gone while stopped: nothing", false, false, false, 0, 0, false},
      {"account back after a loss: started again", false, true, true, 1, 0, false},
      {"new account while running: restarted for the new identity", true, false, true, 1, 0, false},
      {"new account, never started: nothing", false, false, true, 0, 0, false},
  };
  for (const auto& c : cases) {
    FakeDiscovery d;
    d.running = c.running;
    d.restart.store(d.verbs());
    // Brings the mark about by an actual loss, then zeroes the counters: in the third case the
    // loss itself makes one stop, and the expected 1 start and 0 stops cover the return alone.
    if (c.resume_before) {
      d.running = true;
      d.restart.on_account_change(false);
      d.starts = d.stops = 0;
    }
    // In the fourth case discovery runs and an account is there, so the start verb is called with
    // no stop before it: 1 start, 0 stops.
    d.restart.on_account_change(c.has_account);
    EXPECT_EQ(d.starts, c.starts) << c.name;
    EXPECT_EQ(d.stops, c.stops) << c.name;
    EXPECT_EQ(d.restart.resume_pending(), c.resume_after) << c.name;
  }
}

TEST(DiscoveryRestart, AStopByTheUserCancelsTheResumeAndAFailedRestartIsLogged) {
  FakeDiscovery d;
  d.running = true;
  d.restart.store(d.verbs());
  d.restart.on_account_change(false);
  ASSERT_TRUE(d.restart.resume_pending());
  d.restart.note_stopped();  // the user's stop_discovery
  // Neither marked nor running, so the start verb is left alone.
  d.restart.on_account_change(true);
  EXPECT_EQ(d.starts, 0);

  d.running = true;
  d.start_fails = QvError(ErrorKind::Transport, "port taken");
  qv::testing::LogCapture logs;
  d.restart.on_account_change(true);
  EXPECT_EQ(d.starts, 1);
  EXPECT_EQ(logs.count("discovery restart after an account change failed: port taken"), 1u);

  DiscoveryRestart empty;
  empty.on_account_change(false);
  empty.on_account_change(true);  // no start yet: nothing to call
  EXPECT_FALSE(empty.resume_pending());
}

TEST(DiscoveryRestart, TheSignOutTeardownStopsARunningDiscoveryToResumeLater) {
  qv::session::testing::SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  SessionHooks hooks;
  join_discovery_restart_session_hooks(hooks);
  bool running = true;
  int stops = 0;
  core->discovery_restart().store({[] { return Status{}; }, [&] { ++stops, running = false; }, [&] { return running; }});
  run_session_hooks(hooks, HookPoint::SignOutTeardown, 0, *core);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(core->discovery_restart().resume_pending());
}

}  // namespace
}  // namespace qv::session
