#include "core/session/profile_gossip/profile_gossip.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/session/core_session.h"
#include "core/session/profile_gossip/sibling_gossip.h"
#include "core/session/session_test_env_internal.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace profile_gossip_test_detail {

using qv::session::testing::SessionEnv;

constexpr const char* kBurst = "profile gossip: coalesced change burst, walking the roster once";

TEST(ProfileGossip, TenEditsWalkTheRosterOnceAndARefusedEditIsNotQueued) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  qv::testing::LogCapture logs;
  EXPECT_FALSE(queue_profile_gossip(*core, "profile.nickname", "x")) << "not a synced key";
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(queue_profile_gossip(*core, "profile.username", "ann" + std::to_string(i)));
  }
  // The window starts when the worker takes the first key: step until it ends.
  ASSERT_TRUE(::qv::testing::eventually([&] {
    env.clock().advance(50);
    return logs.count(kBurst) == 1;
  }));
  // An account without another device: the walk visits nobody.
  EXPECT_TRUE(gossip_siblings(*core).empty());
  EXPECT_EQ(logs.count(kBurst), 1u);
}

// A sibling sighted while its session closes (the routing's own thread can
// report one before the routing is shut down) finds no session to gossip
// from and ends there; it used to throw out of that thread and end the program.
TEST(ProfileGossip, ASightingThatReachesAClosingSessionGossipsNothing) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  // Called as the session's members go, after its last owner let go.
  struct GossipsAtItsEnd : OfferListener {
    CoreSession* core = nullptr;
    bool* threw = nullptr;
    ~GossipsAtItsEnd() override {
      try {
        gossip_profile_to_peer(*core, std::string(64, 'b'));
      } catch (const std::bad_weak_ptr&) {
        *threw = true;
      }
    }
  };
  bool threw = false;
  auto hook = std::make_shared<GossipsAtItsEnd>();
  hook->core = core.get();
  hook->threw = &threw;
  core->set_offer_listener(std::move(hook));
  std::weak_ptr<CoreSession> weak = core;
  core.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_FALSE(threw);
}

TEST(ProfileGossip, OnlyADeviceOfThisAccountMayInstallItsRows) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  const std::string own = core->identity().current_device_id().value().text();
  wires::ProfileSync sent;
  sent.entries = {{"profile.username", "mallory", 4'000'000'000}};
  for (const std::string& from : {std::string(64, 'e'), std::string(), own}) {
    SCOPED_TRACE(from);
    auto r = answer_profile_gossip(*core, from, sent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, "profile-sync refused: not a device of this account"));
  }
  for (const auto& row : profile_sync_snapshot(*core).entries) EXPECT_NE(row.value, "mallory");
}

}  // namespace profile_gossip_test_detail
}  // namespace qv::session

namespace qv::session {
namespace profile_gossip_test_detail {

TEST(ProfileGossipSnapshot, AccountFieldsComeFirstThenTheNewestDeviceFieldsInKeyOrder) {
  accounts::LinkProfile p;
  // 100 device fields, each newer than the last, sort before "profile." by key.
  for (int i = 0; i < 100; ++i) {
    const std::string id = "d" + std::to_string(100 + i);
    p.fields["device." + id + ".os"] = {"linux", static_cast<std::uint64_t>(1000 + i)};
  }
  p.fields["profile.username"] = {"ann", 1};
  p.fields["profile.avatar"] = {"img:x", 2};
  const auto rows = collect_profile_rows(p);
  ASSERT_EQ(rows.size(), kProfileSyncMaxRows);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.key < b.key; }));
  EXPECT_EQ(rows.back().key, "profile.username") << "the oldest field of all still goes out";
  EXPECT_EQ(rows[rows.size() - 2].key, "profile.avatar");
  // The 62 newest device fields: d138 .. d199.
  EXPECT_EQ(rows.front().key, "device.d138.os");
}

}  // namespace profile_gossip_test_detail
}  // namespace qv::session
