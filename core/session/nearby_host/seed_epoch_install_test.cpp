/*
 * Drives the install coroutine through a table of outcomes: an answer in time, a shutdown, and a
 * job that outlasts its waiter. A stepped clock makes the bound pass without real waiting, and a
 * promise holds slow jobs back until the waiter has given up.
 */
#include "core/session/nearby_host/seed_epoch_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/io_context.hpp>

#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::session {
namespace seed_epoch_install_test_detail {

constexpr std::chrono::milliseconds kWait{10'000};

// What the waiter sees of an install, and what the install did anyway.
TEST(SeedEpochInstall, TheWaiterHearsTheAnswerOrGivesUp) {
  struct Case {
    const char* name;
    Status answer;          // the job's
    bool stopping;          // the session is shutting down as the thread starts
    bool slow;              // the job answers only after the waiter's bound
    std::string want;       // empty: the job's answer comes back
    bool logs_late_failure;
  };
  const std::vector<Case> cases = {
      {"installed", Status{}, false, false, "", false},
      {"the job's error", fail(ErrorKind::CertInvalid, "re-verify"), false, false, "", false},
      {"shutting down", Status{}, true, false, "seed-epoch: the install thread vanished", false},
      {"slower than the bound, then installed", Status{}, false, true, "seed-epoch: the install is still running", false},
      {"slower than the bound, then failed", fail(ErrorKind::Io, "disk full"), false, true,
       "seed-epoch: the install is still running", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::LogCapture logs;
    qv::testing::SteppedClock clock;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Shared with the job by pointer, since its thread is detached and not joined before the
    // case's locals go away.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    SeedEpochInstallJob job = [answer = c.answer, slow = c.slow, released, ran, finished]() -> Status {
      ran->store(true);
      if (slow) released.wait();
      finished->store(true);
      return answer;
    };
    boost::asio::io_context io;
    std::optional<Status> got;
    qv::testing::spawn_awaitable(
        io, run_seed_epoch_install("ab12", std::move(job), [stop = c.stopping] { return stop; }, clock, kWait), got);
    if (c.slow) {
      // Polling starts the coroutine. The clock is moved only once a sleeper is registered at the
      // deadline, so the step is sure to wake it.
      io.poll();
      ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + kWait.count()));
      clock.advance(kWait.count());
    }
    io.restart();
    // These ten seconds are real time, a limit on the event loop; the waiter's own bound runs on
    // the stepped clock.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(got);
    if (c.want.empty()) {
      EXPECT_EQ(*got, c.answer);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text, c.want);
    }
    // Comes after the waiter's result is checked, so a slow job can only finish once its waiter is
    // gone. Other jobs never wait on it.
    release.set_value();
    if (c.slow) {
      // The install still runs to its end after its waiter gave up.
      ASSERT_TRUE(qv::testing::eventually([&] { return finished->load(); }));
    } else {
      // With `stopping` true the thread ends without calling the job, so `ran` stays false.
      EXPECT_EQ(ran->load(), !c.stopping);
    }
    if (c.slow) {
      const auto late = [&] {
        for (const auto& e : logs.events()) {
          if (e.message.starts_with("seed heal failed:") && e.message.find("disk full") != std::string::npos) return true;
        }
        return false;
      };
      if (c.logs_late_failure) {
        EXPECT_TRUE(qv::testing::eventually(late));
      } else {
        EXPECT_FALSE(late());
      }
    }
  }
}

}  // namespace seed_epoch_install_test_detail
}  // namespace qv::session
