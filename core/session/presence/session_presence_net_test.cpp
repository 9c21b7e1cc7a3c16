// The session's heartbeat against the test account server: two devices of one
// account, each a core session of its own, beat and learn of each other.
#include "core/session/presence/session_presence.h"

#include <gtest/gtest.h>

#include "core/domain/sm/peer_transfer_table.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/presence/presence_net_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace session_presence_net_test_detail {

using qv::testing::eventually;

using namespace presence_testing;
using SessionPresenceNet = PresenceNetFixture;

TEST_F(SessionPresenceNet, TwoDevicesOfOneAccountSeeEachOtherOnlineAndOnTheLan) {
  auto pa = install_session_presence(*a_);
  auto pb = install_session_presence(*b_);
  const std::string a = device_of(*a_);
  const std::string b = device_of(*b_);

  ASSERT_TRUE(a_->presence_port()->start_heartbeat());
  ASSERT_TRUE(eventually([&] { return lists(same_account_online(*a_), a); }));
  ASSERT_TRUE(b_->presence_port()->start_heartbeat());
  // B's first beat finds A online and opens the LAN candidate A published.
  ASSERT_TRUE(eventually([&] { return lists(same_account_online(*b_), a); }));
  EXPECT_TRUE(lists(same_account_online(*b_), b));
  // The candidates come after the online set in the same answer.
  std::optional<ports::SocketEndpoint> a_on_lan;
  ASSERT_TRUE(eventually([&] { return (a_on_lan = nearby::lan_address_for_dial(*b_, a)).has_value(); }));
  EXPECT_EQ(a_on_lan->address().to_string(), "127.0.0.1");
  EXPECT_GT(a_->account_live_times().last_presence_ping_secs.load(), 0);

  // A's next beat, at most 22 s on, finds B.
  EXPECT_FALSE(lists(same_account_online(*a_), b));
  ASSERT_TRUE(eventually([&] {
    clock_.advance(1'000);  // wherever A's loop began its wait
    return lists(same_account_online(*a_), b);
  }));
  EXPECT_TRUE(eventually([&] { return nearby::lan_address_for_dial(*a_, b).has_value(); }));
  EXPECT_TRUE(pa->heartbeat_running());
  EXPECT_TRUE(pb->heartbeat_running());
}

TEST_F(SessionPresenceNet, StartRefusesARevokedDeviceAndRunsNothingWithPresenceOff) {
  auto presence = install_session_presence(*a_);
  ASSERT_TRUE(update_app_settings(*a_, [](AppPrefs& p) { p.presence_online = false; }));
  a_->revoked_mark().store(true);
  auto revoked = presence->start_heartbeat();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind, ErrorKind::CertInvalid);
  EXPECT_EQ(revoked.error().text, "device revoked: this device was removed from the account");

  a_->revoked_mark().store(false);
  ASSERT_TRUE(presence->start_heartbeat());
  EXPECT_FALSE(presence->heartbeat_running());

  // Switching presence off again stops a heartbeat that runs.
  ASSERT_TRUE(update_app_settings(*a_, [](AppPrefs& p) { p.presence_online = true; }));
  ASSERT_TRUE(presence->start_heartbeat());
  EXPECT_TRUE(presence->heartbeat_running());
  ASSERT_TRUE(update_app_settings(*a_, [](AppPrefs& p) { p.presence_online = false; }));
  ASSERT_TRUE(presence->start_heartbeat());
  EXPECT_FALSE(presence->heartbeat_running());
}

// A device revoked while a transfer with it ran keeps its wire until that
// transfer ends; the first beat after that tears it down, once.
TEST_F(SessionPresenceNet, ABeatTearsDownARevokedDeviceOnceItsTransferHasEnded) {
  install_session_presence(*a_);
  constexpr std::string_view kTornDown = "revoked device torn down: auto-reconnect forgotten, control wire dropped";
  const std::string busy(64, 'c');
  auto table = sessions::session_services(*a_)->peer_transfer();
  table->set(busy, qv::sm::PeerTransferRole::Sender, "s1");
  a_->deferred_revocations().with([&](std::set<std::string>& d) { d.insert(busy); });
  qv::testing::LogCapture logs;
  ASSERT_TRUE(a_->presence_port()->start_heartbeat());
  ASSERT_TRUE(eventually([&] { return a_->account_live_times().last_presence_ping_secs.load() > 0; }));
  EXPECT_EQ(logs.count(kTornDown), 0u);  // still sending

  table->clear(busy, qv::sm::PeerTransferRole::Sender, "s1");
  EXPECT_EQ(logs.count(kTornDown), 0u);  // nothing runs it until the next beat
  // The loop may still be ending its first beat: the clock moves on a second
  // at a look until a beat has run, wherever the loop began its wait.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(1'000);
    return a_->deferred_revocations().with([](auto& d) { return d.empty(); });
  }));
  EXPECT_EQ(logs.count(kTornDown), 1u);
}

}  // namespace session_presence_net_test_detail
}  // namespace qv::session
