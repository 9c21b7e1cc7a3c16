// Dropping the core while a task's step still holds the session: the drop
// returns once the session has gone and its folder is free again.
#include "core/session/core_session_close.h"

#include <gtest/gtest.h>

#include "core/session/close_test_support_internal.h"
#include "core/session/session_test_env_internal.h"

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

}  // namespace detail_core_session_close_test
}  // namespace qv::session
