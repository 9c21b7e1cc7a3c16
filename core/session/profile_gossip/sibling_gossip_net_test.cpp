// Profile gossip with a sibling met nearby, between two core sessions of one
// account: over a sealed lane on loopback (the first meeting gossips, the
// second does not; another account's device is never gossiped with and its
// fields are refused; fields equal to this device's write nothing), and over
// a live BLE link on the simulated medium, where the profile goes one way as
// a single notice, whether a meeting or a local edit's round sends it.
#include "core/session/profile_gossip/sibling_gossip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/wait_clock.h"
#include "core/services/accounts/profile_fields.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/profile_gossip/gossip_lane.h"
#include "core/session/profile_gossip/gossip_lane_test_support_internal.h"
#include "core/session/profile_gossip/profile_gossip.h"
#include "testing/eventually.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace sibling_gossip_net_test_detail {

using ::qv::testing::eventually;

using gossip_lane_test::field_of;

struct CountingRosterListener final : accounts::RosterListener {
  std::atomic<int> updates{0};
  void on_roster_updated(std::vector<identity::SignedCertBody>) override { ++updates; }
  void on_account_revoked(std::string, std::string) override {}
};

// Alpha reaches beta's receiver through a relay; every exchange alpha runs
// goes over the sealed lane and is counted, with the device it was for.
class SiblingGossipNet : public gossip_lane_test::GossipLaneNet {
 protected:
  void SetUp() override {
    GossipLaneNet::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_beta());
    alpha_->profile_gossip().exchange.with([this](GossipExchange& e) {
      e = [this, host = alpha_host_](CoreSession& c, const std::string& device) {
        exchanged_with_.with([&](auto& v) { v.push_back(device); });
        return gossip_over_sealed_lane(c, host, device);
      };
    });
    ASSERT_TRUE(accounts::set_profile_field(*alpha_, "profile.username", "ann"));
  }

  std::vector<std::string> exchanged() { return exchanged_with_.with([](const auto& v) { return v; }); }
  NamedMutex<std::vector<std::string>> exchanged_with_{"test exchanges lock"};
};

TEST_F(SiblingGossipNet, MeetingASiblingTwiceGossipsOnceUntilItIsForgotten) {
  const std::string beta = device_id(*beta_);
  gossip_profile_to_peer(*alpha_, beta);
  gossip_profile_to_peer(*alpha_, beta);
  ASSERT_TRUE(eventually([&] { return field_of(*beta_, "profile.username") == "ann"; }));
  // A second follow-up would have run its exchange by the time the first
  // one's answer is in: give it the time a whole gossip takes, then look.
  ASSERT_TRUE(accounts::set_profile_field(*alpha_, "profile.username", "ann2"));
  gossip_profile_to_peer(*alpha_, beta);
  forget_gossiped_peer(*alpha_, beta);
  gossip_profile_to_peer(*alpha_, beta);
  ASSERT_TRUE(eventually([&] { return field_of(*beta_, "profile.username") == "ann2"; }));
  EXPECT_EQ(exchanged(), (std::vector<std::string>{beta, beta})) << "once per meeting that was new";
}

// The registry hears of a sibling nearby: the sighting starts the gossip.
TEST_F(SiblingGossipNet, ASiblingSightedNearbyIsGossipedWith) {
  auto routing = nearby::session_nearby_routing(*alpha_);
  ASSERT_TRUE(routing) << routing.error().text;
  (*routing)->registry().note_sighted(device_id(*beta_));
  ASSERT_TRUE(eventually([&] { return field_of(*beta_, "profile.username") == "ann"; }));
  EXPECT_EQ(exchanged(), std::vector<std::string>{device_id(*beta_)});
}

TEST_F(SiblingGossipNet, AnotherAccountsDeviceIsNeverGossipedWithAndItsFieldsAreRefused) {
  const std::string stranger(64, 'e');
  gossip_profile_to_peer(*alpha_, stranger);
  gossip_profile_to_peer(*alpha_, device_id(*beta_));
  ASSERT_TRUE(eventually([&] { return field_of(*beta_, "profile.username") == "ann"; }));
  EXPECT_EQ(exchanged(), std::vector<std::string>{device_id(*beta_)});

  wires::ProfileSync sent;
  sent.entries = {{"profile.username", "mallory", 4'000'000'000}};
  Status refused = apply_profile_sync(*alpha_, stranger, sent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), QvError(ErrorKind::Protocol, "profile-sync refused: not a device of this account"));
  EXPECT_EQ(field_of(*alpha_, "profile.username"), "ann");
}

TEST_F(SiblingGossipNet, FieldsEqualToThisDevicesWriteNothingAndANewerOneIsTaken) {
  ASSERT_TRUE(run_profile_gossip(*alpha_, device_id(*beta_)));
  ASSERT_EQ(field_of(*beta_, "profile.username"), "ann");
  auto listener = std::make_shared<CountingRosterListener>();
  beta_->roster_listener_slot().with([&](auto& l) { l = listener; });
  const auto link_file = beta_->data_dir() / "server_link.json";
  ASSERT_TRUE(std::filesystem::exists(link_file));
  const auto marked = std::filesystem::last_write_time(link_file) - std::chrono::hours(1);
  std::filesystem::last_write_time(link_file, marked);

  const wires::ProfileSync same = profile_sync_snapshot(*alpha_);
  ASSERT_TRUE(apply_profile_sync(*beta_, device_id(*alpha_), same));
  EXPECT_EQ(listener->updates.load(), 0);
  EXPECT_EQ(std::filesystem::last_write_time(link_file), marked) << "nothing was written";

  ASSERT_TRUE(accounts::set_profile_field(*alpha_, "profile.username", "ann3"));
  ASSERT_TRUE(apply_profile_sync(*beta_, device_id(*alpha_), profile_sync_snapshot(*alpha_)));
  EXPECT_EQ(field_of(*beta_, "profile.username"), "ann3");
  EXPECT_EQ(listener->updates.load(), 1);
  EXPECT_NE(std::filesystem::last_write_time(link_file), marked);
}

// The exchange's answer must be the sibling's fields: anything else ends it.
TEST(SiblingGossipReply, AReplyOfAnotherTypeEndsTheGossip) {
  auto line = std::make_shared<qv::testing::FakeControlTransport>();
  line->push(wires::ControlMessage(wires::SeedEpoch{}));
  auto runtime = SafeRuntime::create();
  ASSERT_TRUE(runtime);
  auto got = (*runtime)->block_on(swap_profile_rows(line, wires::ProfileSync{}, system_wait_clock(), kGossipAnswerWait));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), QvError(ErrorKind::Protocol, "gossip: expected profile-sync reply, got seed-epoch"));
}

}  // namespace sibling_gossip_net_test_detail
}  // namespace qv::session

namespace qv::nearby {
namespace sibling_gossip_ble_net_test_detail {

using ::qv::testing::eventually;

// Two siblings on a BLE link A dialed and both proved.
struct SiblingGossipBle : ::testing::Test {
  ::qv::testing::BleCores cores;
  ::qv::testing::BleCore* a = nullptr;
  ::qv::testing::BleCore* b = nullptr;
  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    ASSERT_NO_FATAL_FAILURE(sibling_link_test::link_siblings(cores, *a, *b));
  }
  static std::string id(::qv::testing::BleCore& c) { return c.session->identity().current_device_id()->text(); }
};

TEST_F(SiblingGossipBle, ASiblingOnALiveLinkGetsTheProfileAsOneNoticeAndNothingComesBack) {
  const std::string b_key = "device." + id(*b) + ".display_name";
  ASSERT_TRUE(accounts::set_profile_field(*a->session, "profile.username", "ann"));
  ASSERT_TRUE(accounts::set_profile_field(*b->session, b_key, "Beta desk"));
  int exchanges = 0;
  a->session->profile_gossip().exchange.with([&](session::GossipExchange& e) {
    e = [&](session::CoreSession&, const std::string&) -> Status {
      ++exchanges;
      return {};
    };
  });
  ASSERT_TRUE(session::run_profile_gossip(*a->session, id(*b)));
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return session::gossip_lane_test::field_of(*b->session, "profile.username") == "ann";
  }));
  EXPECT_EQ(exchanges, 0) << "no control-lane exchange beside the notice";
  EXPECT_EQ(session::gossip_lane_test::field_of(*a->session, b_key), std::nullopt) << "one way";
}

// A local edit's round reaches a sibling on a live link the way a meeting
// does: as the one notice, not through the control-lane exchange. The round
// starts once the coalescing window has passed on the session's clock.
TEST_F(SiblingGossipBle, AnEditsRoundReachesASiblingOnALiveLinkAsTheNotice) {
  int exchanges = 0;
  a->session->profile_gossip().exchange.with([&](session::GossipExchange& e) {
    e = [&](session::CoreSession&, const std::string&) -> Status {
      ++exchanges;
      return {};
    };
  });
  ASSERT_TRUE(session::queue_profile_gossip(*a->session, "profile.username", "ann-round"));
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(50);
    return session::gossip_lane_test::field_of(*b->session, "profile.username") == "ann-round";
  }));
  EXPECT_EQ(exchanges, 0) << "the live link carried it";
}

}  // namespace sibling_gossip_ble_net_test_detail
}  // namespace qv::nearby
