// Adding a device over BLE between two core sessions on the simulated
// medium: a device of an account arms the BLE offer, a device without one
// dials it by the key the device list shows, asks the offer over the link (or
// brings it from a QR) and joins.
#include "core/session/enroll/session_enroll_ble.h"

#include <gtest/gtest.h>

#include "core/session/core_session.h"
#include "core/session/enroll/enroll_ble_sim_fixture_internal.h"
#include "core/session/enroll/session_enroll.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/sign_out.h"
#include "core/services/discovery/unified_registry.h"
#include "core/transports/ble/ble_link.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"

namespace qv::session {
namespace session_enroll_ble_sim_test_detail {

using qv::testing::BleCore;
using qv::testing::BleCores;
using qv::testing::eventually;

using Heard = qv::session::testing::HeardEnrollment;

class EnrollBleSim : public ::testing::Test, protected qv::session::testing::EnrollBleCores {
 protected:
  void SetUp() override { open_cores(); }
  static bool hears(BleCore& me, BleCore& other) { return row_key(me, other).has_value(); }
};

TEST_F(EnrollBleSim, AJoinerAsksTheOfferOverTheLinkOrBringsItFromAQrAndJoins) {
  for (const bool qr : {false, true}) {
    SCOPED_TRACE(qr ? "from a QR" : "asked over the link");
    if (qr) {
      // The second run joins a fresh device.
      b = &cores.add("C-radio", {}, {.pairing = true});
      qv::testing::start_paired_control(*b);
      ASSERT_TRUE(eventually([&] { return hears(*b, *a); }));
    }
    auto inviter = approving_inviter();
    auto url = start_enrollment_offer_ble(*a->session, inviter);
    ASSERT_TRUE(url) << url.error().text;
    auto joiner = std::make_shared<Heard>();
    auto started = begin_enrollment_over_ble(*b->session, joiner, a->visible_key,
                                             qr ? std::optional<std::string_view>(*url) : std::nullopt);
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_EQ(started->empty(), !qr);
    ASSERT_TRUE(eventually([&] { return inviter->ended() && joiner->ended(); }));
    ASSERT_EQ(joiner->completed.size(), 1u) << joiner->first_failure();
    ASSERT_EQ(inviter->completed.size(), 1u);
    EXPECT_EQ(joiner->sas, inviter->sas);
    EXPECT_EQ(b->session->identity().current_account_id()->text(), a->session->identity().current_account_id()->text());
    clear_ble_enroll_offer(*a->session);
  }
}

TEST_F(EnrollBleSim, ATargetWithoutAnOfferAnswersNoOfferAndTheJoinerHearsNoEnrollId) {
  auto joiner = std::make_shared<Heard>();
  ASSERT_TRUE(begin_enrollment_over_ble(*b->session, joiner, a->visible_key, std::nullopt));
  ASSERT_TRUE(eventually([&] { return joiner->ended(); }));
  ASSERT_EQ(joiner->failed.size(), 1u);
  EXPECT_EQ(joiner->failed[0].first, "");
  EXPECT_EQ(joiner->failed[0].second.kind, ErrorKind::Transport);
  EXPECT_EQ(joiner->failed[0].second.text, "peer has no open enrollment offer");
  EXPECT_FALSE(b->session->identity().current_account_id());
}

TEST_F(EnrollBleSim, TheBleOfferIsTheLiveLanOfferAndItsApprovalChecksTheIdByteForByte) {
  auto heard = std::make_shared<Heard>();
  const std::vector<std::string> six(6, "abandon");
  EXPECT_EQ(approve_enrollment_joiner_ble(*a->session, std::string(32, '0'), six).error().text,
            "no active BLE enrollment offer");
  auto lan = start_enrollment_offer(*a->session, heard, "127.0.0.1");
  if (!lan) GTEST_SKIP() << "no LAN offer here: " << lan.error().text;
  auto url = start_enrollment_offer_ble(*a->session, heard);
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(*url, (*lan)->url);
  std::string upper = (*lan)->enroll_id_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(approve_enrollment_joiner_ble(*a->session, upper, six).error().text, "enroll_id does not match BLE offer");
  EXPECT_EQ(approve_enrollment_joiner_ble(*a->session, (*lan)->enroll_id_hex(), {"a"}).error().text,
            "SAS must be 6 words");
  EXPECT_TRUE(approve_enrollment_joiner_ble(*a->session, (*lan)->enroll_id_hex(), six));
  // A device of an account is no joiner.
  EXPECT_EQ(begin_enrollment_over_ble(*a->session, heard, b->visible_key, std::nullopt).error().kind,
            ErrorKind::AccountExists);
  stop_live_enroll_offer(*a->session);
}

// Joins waiting for their links are capped at eight: a ninth, for a device
// the list knows, is refused before any dial. Leaving the account then tells
// each waiting join it was cancelled, once, and none waits on.
TEST_F(EnrollBleSim, ANinthPendingJoinIsRefusedAndLeavingTheAccountCancelsEachWaitingOne) {
  auto& pending = b->session->enroll_state().ble_pending;
  std::vector<std::shared_ptr<Heard>> waiting;
  for (int i = 0; i < 8; ++i) {
    auto heard = std::make_shared<Heard>();
    waiting.push_back(heard);
    PendingBleEnroll entry;
    entry.target = "device-" + std::to_string(i);
    entry.address = "addr-" + std::to_string(i);
    entry.listener = heard;
    pending.with([&](auto& p) { p.push_back(std::move(entry)); });
  }
  auto ninth = std::make_shared<Heard>();
  auto refused = begin_enrollment_over_ble(*b->session, ninth, a->visible_key, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Transport);
  EXPECT_EQ(refused.error().text, "too many pending BLE enrollments (cap 8)");
  EXPECT_EQ(pending.with([](auto& p) { return p.size(); }), 8u);

  sign_out_teardown(*b->session);
  EXPECT_TRUE(pending.with([](auto& p) { return p.empty(); }));
  for (const auto& heard : waiting) {
    EXPECT_EQ(heard->aborted, std::vector<std::string>{"cancelled"});
    EXPECT_TRUE(heard->failed.empty());
  }
  EXPECT_TRUE(ninth->aborted.empty() && ninth->failed.empty());
}

}  // namespace session_enroll_ble_sim_test_detail
}  // namespace qv::session
