#include "core/session/account_link/roster_refetch.h"

#include <gtest/gtest.h>

#include "core/services/accounts/link_state.h"
#include "core/session/core_session.h"
#include "core/session/session_test_env_internal.h"
#include "testing/eventually.h"

namespace qv::accounts::detail_roster_refetch_test {

// Every presence answer names the server's roster version: only one that
// differs from the version this registered device took starts a pull, and
// never a second beside one still running. No server is configured here, so a
// started pull ends at once on its own.
TEST(RosterRefetch, OnlyAnotherVersionOnARegisteredDeviceStartsOnePull) {
  struct Case {
    const char* what;
    bool registered;
    std::optional<std::int64_t> served;
    bool already_running;
    bool starts;
  };
  const Case cases[] = {
      {"an answer without a version", true, std::nullopt, false, false},
      {"the version this device took", true, 5, false, false},
      {"a version below zero", true, -1, false, false},
      {"a device that never registered", false, 6, false, false},
      {"another version", true, 6, false, true},
      {"another version while a pull runs", true, 6, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session::testing::SessionEnv env;
    env.provision_account();
    auto core = env.open();
    ASSERT_TRUE(core);
    ASSERT_TRUE(update_link_state(*core, [&](LinkState& s) -> Status {
      s.registered = c.registered;
      s.account_id = core->identity().current_account_id()->text();
      s.roster_version = 5;
      return {};
    }));
    auto running = std::make_shared<std::atomic<bool>>(c.already_running);
    EXPECT_EQ(refetch_roster_if_behind(*core, c.served, running), c.starts);
    // The flag is held for as long as a pull runs and let go after it.
    EXPECT_TRUE(qv::testing::eventually([&] { return running->load() == c.already_running; }));
  }
}

}  // namespace qv::accounts::detail_roster_refetch_test
