/*
 * Covers the refusals a removal gives before it needs a server, and the hooks it installs on a
 * core. Each test opens its own session environment, and the refusal tests pass no signalling URL.
 */
#include "core/session/device_removal/remove_device_body.h"

#include <gtest/gtest.h>

#include "core/identity/keystore/keystore_access.h"
#include "core/session/session_test_env_internal.h"

namespace qv::session {
namespace remove_device_body_test_detail {

using qv::session::testing::SessionEnv;

TEST(RemoveDeviceBody, WithoutAnAccountNothingIsRemoved) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  // The id is well formed but belongs to nobody; the missing account must be reported before the
  // target is looked at.
  auto r = remove_device_body(*core, std::string(64, 'a'), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NoAccount);
}

TEST(RemoveDeviceBody, AnAccountWithoutAServerRefusesSelfAndUnknownIds) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  const std::string self = identity::keystore_device_id(core->keystore()).value().text();
  EXPECT_EQ(remove_device_body(*core, self, std::nullopt).error(),
            QvError(ErrorKind::InvalidArgument, "cannot remove self (use wipe_account)"));
  // The error has to carry the id that was asked for, so the whole value is compared and not just
  // its kind.
  const std::string unknown(64, 'b');
  EXPECT_EQ(remove_device_body(*core, unknown, std::nullopt).error(), QvError(ErrorKind::UnknownDevice, unknown));
}

// A rotation the removal installed tells the running discovery, which starts
// again so that its adverts carry the new account key; one the core's stop
// overtook tells nobody.
TEST(RemoveDeviceBody, AnInstalledRotationRestartsTheRunningDiscovery) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  int starts = 0, stops = 0;
  // Counting callbacks stand in for a running discovery, so the test sees exactly which of them
  // the hook calls.
  core->discovery_restart().store({[&] {
                                     ++starts;
                                     return Status{};
                                   },
                                   [&] { ++stops; }, [] { return true; }});
  const DeviceRemovalHooks hooks = core_removal_hooks(*core);
  ASSERT_TRUE(hooks.account_key_changed);
  EXPECT_FALSE(hooks.stopping());
  hooks.account_key_changed();
  // The key change calls the start callback once and the stop callback not at all.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 0);
  // Dropping the core leaves the hooks with an expired weak pointer. The second call must then do
  // nothing, so the count stays at 1, and stopping turns true.
  core.reset();
  hooks.account_key_changed();
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(hooks.stopping());
}

}  // namespace remove_device_body_test_detail
}  // namespace qv::session
