// The session's hold on its nearby routing: made by the open, never kept
// alive by its own loops, gone with the session and with a sign-out.
#include "core/session/nearby_routing/session_nearby.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/identity/wipe/wipe_local_identity.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/session_test_env_internal.h"
#include "core/session/sign_out.h"
#include "testing/log_capture.h"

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
      // A fresh folder gets its nearby identity at the open, before the
      // routing's step asks for it: no open logs a failed step.
      qv::testing::LogCapture logs;
      ASSERT_TRUE(env.open());
      auto core = env.open();
      ASSERT_TRUE(core);
      EXPECT_EQ(logs.count("open hook failed"), 0u);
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

struct VisibilityRecorder : VisibilityListener {
  void on_visibility_changed(bool visible) override { told.with([&](auto& t) { t.push_back(visible); }); }
  std::vector<bool> seen() const { return told.with([](const auto& t) { return t; }); }
  NamedMutex<std::vector<bool>> told{"visibility recorder lock"};
};

// The advert names the device by its certificate; a device without an account
// has no name (and its advert shows the default one).
TEST(SessionNearby, TheAdvertCarriesTheNameOfTheCertificate) {
  struct Case {
    std::string what;
    bool account;
    std::string want;
  };
  for (const Case& c : {Case{"nearby-only device", false, ""}, Case{"device with an account", true, "laptop"}}) {
    SCOPED_TRACE(c.what);
    SessionEnv env;
    if (c.account) env.provision_account();
    auto core = env.open();
    ASSERT_TRUE(core);
    auto routing = session_nearby_routing(*core);
    ASSERT_TRUE(routing.has_value()) << routing.error().text;
    EXPECT_EQ((*routing)->advertised_identity().display_name, c.want);
  }
}

// A listener installed before the routing exists reaches the routing made
// later, and a wipe's fresh identity gives a new routing that announces the
// new device id, starts hidden and says so.
TEST(SessionNearby, TheRenewedIdentityRebuildsTheRoutingAndTellsTheListener) {
  SessionEnv env;
  join_nearby_session_hooks(env.hooks());
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  drop_session_nearby_routing(*core);
  auto listener = std::make_shared<VisibilityRecorder>();
  set_session_visibility_listener(*core, listener);
  auto before = session_nearby_routing(*core);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE((*before)->nearby_visibility_advert(false, 0));
  EXPECT_EQ(listener->seen(), (std::vector<bool>{false}));
  const std::string old_id = (*before)->advertised_identity().device_id;
  std::weak_ptr<NearbyRouting> old_routing = *before;
  before->reset();

  session::sign_out_teardown(*core);
  ASSERT_TRUE(identity::wipe_local_identity(core->identity_context(), core->wipe_participants(),
                                            identity::WipeCause::SignOut));
  session::renew_nearby_identity(*core);

  EXPECT_TRUE(old_routing.expired());
  auto after = session_nearby_routing_if_made(*core);
  ASSERT_TRUE(after) << "the renewal left no routing";
  const auto fresh = after->advertised_identity();
  EXPECT_NE(fresh.device_id, old_id);
  EXPECT_EQ(fresh.device_id.size(), 64u);
  EXPECT_EQ(fresh.display_name, "") << "the wiped account's name is still announced";
  EXPECT_FALSE(after->nearby_visible());
  EXPECT_EQ(listener->seen(), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace qv::nearby
