// The client-policy check of a running session against the test account
// server: the hourly schedule on a stepped clock, the verdict handed to the
// update listener only when it changes, and a failed fetch that keeps it.
#include "core/session/app_update/refresh_client_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/services/app_update/app_update_state.h"
#include "core/session/core_session.h"
#include "core/session/session_test_env_internal.h"
#include "testing/account_server.h"
#include "testing/eventually.h"

namespace qv::session::detail_refresh_client_policy_net_test {

using app_update::UpdateNotice;
using app_update::UpdateVerdict;

// Keeps every notice in arrival order. The mutex is needed because notices come in from the core's
// runtime while the test thread polls heard().
class RecordingUpdates final : public app_update::UpdateListener {
 public:
  void on_app_update(std::uint32_t threshold, UpdateVerdict verdict) override {
    std::lock_guard lock(mutex_);
    heard_.push_back({threshold, verdict});
  }
  // Returns a copy, so the caller can index it without holding the lock.
  std::vector<UpdateNotice> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UpdateNotice> heard_;
};

class RefreshClientPolicyNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    core = env.open();
    ASSERT_TRUE(core);
    core->signal_url_slot().with([&](auto& u) { u = server->base_url(); });
    core->app_update()->set_listener(updates);
  }
  // Counts what the server really received, so a check that was declined in the session shows up
  // as an unchanged number.
  std::size_t fetches() const {
    const auto lines = server->request_lines();
    return static_cast<std::size_t>(std::ranges::count(lines, std::string("GET /api/v1/client-policy")));
  }
  void set_policy(std::uint32_t required_below) {
    ASSERT_TRUE(server->put_json("/_test/client-policy",
                                 {{"ios", {{"requiredBelow", required_below}, {"availableBelow", 900}}}}));
  }
  // Refreshes and waits for the fetch it should start.
  void refresh_and_fetch(bool force) {
    // Taken before the call, since the fetch may reach the server before refresh_client_policy
    // returns.
    const std::size_t before = fetches();
    refresh_client_policy(*core, force);
    ASSERT_TRUE(qv::testing::eventually([&] { return fetches() == before + 1; }));
  }

  // Members are destroyed in reverse order: the core goes before the environment it was opened
  // from, and the server goes last, so a late request still finds it.
  std::unique_ptr<qv::testing::TestAccountServer> server;
  testing::SessionEnv env;
  std::shared_ptr<CoreSession> core;
  std::shared_ptr<RecordingUpdates> updates = std::make_shared<RecordingUpdates>();
};

TEST_F(RefreshClientPolicyNet, TheHourlyCheckReportsOnlyChangedVerdicts) {
  set_policy(500);
  refresh_client_policy(*core, true);  // no platform set: dormant
  EXPECT_EQ(fetches(), 0u);

  // With build 100 and requiredBelow 500 the verdict is Required, and the notice carries 500 as
  // its threshold.
  core->app_update()->set_build(app_update::BuildPlatform::Ios, 100);
  refresh_and_fetch(false);
  ASSERT_TRUE(qv::testing::eventually([&] { return updates->heard().size() == 1; }));
  EXPECT_EQ(updates->heard()[0], (UpdateNotice{500, UpdateVerdict::Required}));

  // At 3599 s the unforced call must do nothing; one second later the hour is full and a fetch
  // starts. The total of 2 proves that the early call sent no request, and that it did not restart
  // the hour.
  env.clock().advance(3599 * 1000);
  refresh_client_policy(*core, false);
  env.clock().advance(1000);
  refresh_and_fetch(false);  // 3600 s after the first
  EXPECT_EQ(fetches(), 2u);

  // The verdict stays Required, but the threshold moves from 500 to 600, and that alone is enough
  // for a second notice. Force is needed because the clock has not moved since the last check.
  set_policy(600);
  refresh_and_fetch(true);
  ASSERT_TRUE(qv::testing::eventually([&] { return updates->heard().size() == 2; }));
  EXPECT_EQ(updates->heard()[1], (UpdateNotice{600, UpdateVerdict::Required}));

  // One answer is replaced by status 500. The fetch after it reads the same policy of 600, so the
  // stored verdict stands and the listener still has two notices.
  ASSERT_TRUE(server->inject({{"method", "GET"}, {"path", "/api/v1/client-policy"}, {"status", 500}}));
  refresh_and_fetch(true);
  refresh_and_fetch(true);  // the second (answered) fetch ran after the failed one
  const auto read = core->app_update()->read();
  EXPECT_EQ(read.kind, UpdateVerdict::Required);
  EXPECT_EQ(read.min_build, 600u);
  EXPECT_EQ(updates->heard().size(), 2u);
}

}  // namespace qv::session::detail_refresh_client_policy_net_test
