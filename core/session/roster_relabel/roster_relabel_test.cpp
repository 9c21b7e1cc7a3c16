/*
 * Drives the relabelling listener by hand, with a recording listener in the shell's place, and
 * checks what comes out at the far end. The same recorder serves a listener with a live core and
 * one without, so its counts build up through the test. The names are checked by calling
 * `roster_names` directly, not through a registry.
 */
#include "core/session/roster_relabel/roster_relabel.h"

#include <gtest/gtest.h>

#include "core/identity/roster/roster_store.h"
#include "core/services/accounts/profile_fields.h"
#include "core/session/core_session.h"
#include "core/session/session_test_env_internal.h"

namespace qv::session {
namespace roster_relabel_test_detail {

using qv::session::testing::SessionEnv;

// Keeps every call's arguments in call order, except a revocation's handle.
class ShellRoster final : public accounts::RosterListener {
 public:
  void on_roster_updated(std::vector<identity::SignedCertBody> roster) override { seen.push_back(std::move(roster)); }
  void on_account_revoked(std::string account_id, std::string) override { revoked.push_back(account_id); }
  std::vector<std::vector<identity::SignedCertBody>> seen;
  std::vector<std::string> revoked;
};

TEST(RosterRelabel, TheShellHearsEveryChangeUnchangedAndNamesPreferTheSyncedOne) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  const auto roster = identity::roster_device_list(*core->roster());
  // An empty roster would let the equality checks below pass without showing anything.
  ASSERT_FALSE(roster.empty());
  const std::string id = core->identity().current_device_id().value().text();

  auto shell = std::make_shared<ShellRoster>();
  RosterRelabel relabel(core, shell);
  relabel.on_roster_updated(roster);  // no unified list made yet: the shell still hears it
  ASSERT_EQ(shell->seen.size(), 1u);
  EXPECT_EQ(shell->seen[0], roster);
  relabel.on_account_revoked("acct", "h");
  EXPECT_EQ(shell->revoked, std::vector<std::string>{"acct"});

  // This device's own entry keeps its certificate's name whatever the synced field says.
  ASSERT_TRUE(accounts::set_profile_field(*core, "device." + id + ".display_name", "desk"));
  // "laptop" is the certificate's name; the "desk" just written must not replace it for this
  // device.
  EXPECT_EQ(roster_names(*core, roster), (std::vector<std::pair<std::string, std::string>>{{id, "laptop"}}));

  // An empty weak pointer never locks, just as one to a destroyed core. The shared recorder
  // already holds one roster, so this call brings it to two.
  RosterRelabel gone(std::weak_ptr<CoreSession>{}, shell);
  gone.on_roster_updated(roster);
  EXPECT_EQ(shell->seen.size(), 2u) << "a core that is gone still lets the change through";
}

}  // namespace roster_relabel_test_detail
}  // namespace qv::session
