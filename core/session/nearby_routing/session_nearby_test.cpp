// The session's hold on its nearby routing: made by the open, never kept
// alive by its own loops, gone with the session and with a sign-out.
#include "core/session/nearby_routing/session_nearby.h"

#include <gtest/gtest.h>

#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/session_test_env_internal.h"
#include "core/session/sign_out.h"

namespace qv::nearby {
namespace {

using session::testing::SessionEnv;

TEST(SessionNearby, TheOpenMakesTheRoutingAndTheDropEndsIt) {
  struct Case {
    std::string what;
    bool account;
  };
  for (const Case& c : {Case{"nearby-only device", false}, Case{"device with an account", true}}) {
    SCOPED_TRACE(c.what);
    SessionEnv env;
    join_nearby_session_hooks(env.hooks());
    if (c.account) env.provision_account();
    std::weak_ptr<NearbyRouting> weak;
    {
      auto core = env.open();
      ASSERT_TRUE(core);
      auto routing = session_nearby_routing_if_made(*core);
      ASSERT_TRUE(routing) << "the open did not make the routing";
      auto again = session_nearby_routing(*core);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->get(), routing.get()) << "a second routing for one session";
      EXPECT_FALSE(routing->is_nearby_discovering());
      weak = routing;
    }
    EXPECT_TRUE(weak.expired()) << "the routing outlived its session";
  }
}

TEST(SessionNearby, SignOutDropsTheRoutingAndTheNextUseMakesANewOne) {
  SessionEnv env;
  join_nearby_session_hooks(env.hooks());
  auto core = env.open();
  ASSERT_TRUE(core);
  std::weak_ptr<NearbyRouting> before = session_nearby_routing_if_made(*core);
  ASSERT_FALSE(before.expired());
  session::sign_out_teardown(*core);
  EXPECT_TRUE(before.expired());
  EXPECT_FALSE(session_nearby_routing_if_made(*core));
  auto fresh = session_nearby_routing(*core);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(*fresh);
}

TEST(SessionNearby, WithoutTheHooksNothingIsMadeUntilFirstUse) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  EXPECT_FALSE(session_nearby_routing_if_made(*core));
  auto made = session_nearby_routing(*core);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  EXPECT_EQ(session_nearby_routing_if_made(*core), *made);
}

}  // namespace
}  // namespace qv::nearby
