// Which own devices are online, between two core sessions of one account on
// loopback against the test account server's hub, and how the link's loss
// and the age of the last server contact change that.
#include "core/session/server_signal/same_account_presence.h"

#include <gtest/gtest.h>

#include "core/services/discovery/nearby_device.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/nearby/nearby_host.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/session/core_session.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/friends/proven_devices.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/server_signal/signal_session_net_fixture_internal.h"
#include "testing/account_install.h"
#include "testing/account_server.h"
#include "testing/eventually.h"
#include "testing/fake_host_key_store.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::session {
namespace detail_same_account_presence_net_test {

using qv::testing::eventually;

std::string device_id_of(CoreSession& core) { return core.identity().current_device_id()->text(); }

// A and B, two devices of one account, each in the other's roster.
class SameAccountPresenceNet : public detail_signal_session_net::SignalSessionNet {
 protected:
  void SetUp() override {
    SignalSessionNet::SetUp();
    if (HasFatalFailure()) return;
    give_a_an_account();
    ASSERT_TRUE(qv::testing::enroll_test_device(a_->identity_context(), b_->identity_context(), "beta").has_value());
    open(a_);
    open(b_);
    for (auto [to, whom] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      auto cert = (*whom)->identity().current_self_cert();
      ASSERT_TRUE(cert && (*to)->roster());
      ASSERT_TRUE((*to)->roster()->add_cert(*cert, 1, 1'700'000'000'000).value_or(false));
    }
    auto routing = nearby::session_nearby_routing(*a_);
    ASSERT_TRUE(routing.has_value()) << routing.error().text;
    registry_ = &(*routing)->registry();
    b_id_ = device_id_of(*b_);
  }
  std::optional<discovery::UnifiedDeviceRow> b_row() {
    for (auto& r : registry_->snapshot())
      if (r.device_id == b_id_) return r;
    return std::nullopt;
  }
  bool b_on_server() {
    auto r = b_row();
    return r && r->on_server;
  }
  void push_presence_to_a(const std::vector<std::string>& online) {
    auto pushed = server_->post_json(
        "/_test/signal/push",
        {{"to", device_id_of(*a_)}, {"frame", {{"v", 1}, {"t", "device_presence"}, {"online_devices", online}}}});
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
  }
  void b_heard_on_the_lan() {
    registry_->upsert_lan_advert(
        discovery::NearbyDevice{b_id_, "B", "desktop", std::string(64, 'f'), "127.0.0.1:53318", {}, {}, {}});
  }

  discovery::UnifiedRegistry* registry_ = nullptr;
  std::string b_id_;
};

TEST_F(SameAccountPresenceNet, TheServersOnlineSetDrivesTheSiblingsServerLeg) {
  ASSERT_TRUE(core_set_signal_server(*b_, url()).has_value());
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  // The link is up and no set came yet: a sibling never seen gets no row...
  EXPECT_FALSE(b_row());
  // ...and one known from the LAN counts as online.
  b_heard_on_the_lan();
  ASSERT_FALSE(b_on_server());
  refresh_same_account_presence(*a_);
  EXPECT_TRUE(b_on_server());
  EXPECT_EQ(b_row()->tier, discovery::DeviceTier::Own);

  push_presence_to_a({});
  EXPECT_TRUE(eventually([&] { return !b_on_server(); })) << "a set without B left its server leg on";
  push_presence_to_a({b_id_});
  EXPECT_TRUE(eventually([&] { return b_on_server(); })) << "a set with B did not turn its server leg on";

  // The relay says B is not registered: the send ladder tells the host.
  auto host = nearby::core_nearby_host(a_);
  ASSERT_TRUE(host);
  host->note_peer_offline(b_id_);
  EXPECT_FALSE(b_on_server());
}

TEST_F(SameAccountPresenceNet, WithTheLinkDownAMinuteOldSetStillDecidesAndAnOlderOneNot) {
  const auto now_secs = static_cast<std::int64_t>(clock_.unix_ms() / 1000);
  struct Case {
    std::int64_t contact_age_secs;
    bool online;
  };
  for (const Case c : {Case{60, true}, Case{61, false}}) {
    SCOPED_TRACE(c.contact_age_secs);
    a_->account_live_times().last_server_contact_secs.store(now_secs - c.contact_age_secs);
    // No link and a set holding B: B gets a row, online or not by the set's age.
    on_device_presence_frame(*a_, {b_id_});
    EXPECT_EQ(b_on_server(), c.online);
  }
  // No link and no set: nothing changes at all.
  disconnect_signal_server(*a_);
  a_->account_live_times().last_server_contact_secs.store(now_secs);
  b_heard_on_the_lan();
  const auto before = b_row();
  refresh_same_account_presence(*a_);
  EXPECT_EQ(b_row(), before);
}

// A sibling the server revoked is no longer of this account: what is known
// of it otherwise decides.
TEST_F(SameAccountPresenceNet, ARevokedSiblingFallsThroughToTheOtherStores) {
  const std::string own = a_->identity().current_account_id()->text();
  EXPECT_EQ(friends::friend_account_of_device(*a_, b_id_), own);
  EXPECT_EQ(friends::device_peer_tier(*a_, b_id_), wires::PeerTier::SameAccount);
  a_->revoked_devices().with([&](std::set<std::string>& ids) { ids.insert(b_id_); });
  EXPECT_EQ(friends::friend_account_of_device(*a_, b_id_), std::nullopt);
  EXPECT_EQ(friends::device_peer_tier(*a_, b_id_), std::nullopt);
  auto b_key = identity::keystore_nearby_identity(b_->keystore());
  ASSERT_TRUE(b_key.has_value());
  friends::record_proven_device(*a_, b_id_, "another-account", b_key->device_public);
  EXPECT_EQ(friends::friend_account_of_device(*a_, b_id_), "another-account");
}

}  // namespace detail_same_account_presence_net_test
}  // namespace qv::session
