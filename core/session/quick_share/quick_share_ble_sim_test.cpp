// Two cores meeting for a quick share over the simulated medium alone (no
// LAN address, no beacon): the showing core's advert becomes the bare token
// of its code, and the other core reaches it by typing the digits or by
// scanning the card.
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/quick_share/quick_share_ble_fixture_internal.h"

namespace qv::quick_share {
namespace detail_quick_share_ble_sim_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::eventually;

using QuickHeard = ::qv::testing::RecordingQuickShareListener;
using QuickShareOverBle = ble_fixture::QuickShareOverBle;

INSTANTIATE_TEST_SUITE_P(Radios, QuickShareOverBle,
                         ::testing::Values(::qv::testing::CoreRadio::Direct, ::qv::testing::CoreRadio::Actor), ::qv::testing::CoreRadioName{});

TEST_P(QuickShareOverBle, ATypedCodeFindsTheBareTokenAndBothScreensCompareTheSameSixWords) {
  auto card = qa->show();
  ASSERT_TRUE(card) << card.error().text;
  // Without a LAN address the advert carries nothing but the code's token.
  const auto token = nearby::quick_share_rendezvous_token(crypto::as_bytes(std::string_view(card->numeric_code)));
  EXPECT_EQ(a->link->current_advert_beacon(), crypto::Bytes(token.begin(), token.end()));

  auto pid = b_types_shown_code(card->numeric_code);
  ASSERT_TRUE(pid) << pid.error().text;
  ASSERT_NO_FATAL_FAILURE(confirm_words_on_both());
  ASSERT_TRUE(eventually([&] { return established_on_both(); }));
  EXPECT_TRUE(qa->lookup_quick_share_record(id(*b)));
  EXPECT_TRUE(qb->lookup_quick_share_record(id(*a)));
  // The spent code is off the air: A shows who it is again.
  EXPECT_TRUE(identity_beacon_back(*a));
  // Each side holds the link as the other's.
  EXPECT_TRUE(eventually([&] { return a->link->lookup_ble_handle(id(*b)) && b->link->lookup_ble_handle(id(*a)); }));
}

// A code typed just after this device heard its token on the air is dialed
// at once: the advert heard a moment ago is the sighting, and the next one
// is not waited for (the clock stands still here, so none comes).
TEST_P(QuickShareOverBle, ACodeTypedJustAfterItsTokenWasHeardIsDialedWithoutWaitingForTheNextAdvert) {
  auto card = qa->show();
  ASSERT_TRUE(card) << card.error().text;
  const auto token = nearby::quick_share_rendezvous_token(crypto::as_bytes(std::string_view(card->numeric_code)));
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(50);
    return b->link->recent_rendezvous_sighting(token).has_value();
  }));
  auto typed = std::async(std::launch::async, [&] { return qb->begin_from_code(card->numeric_code); });
  EXPECT_TRUE(eventually([&] {
    return ha->read([](auto& h) { return h.words.size() == 1; }) && hb->read([](auto& h) { return h.words.size() == 1; });
  }));
  // The command ends on the clock's next steps however it went.
  while (typed.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) cores.clock().advance(100);
  auto pid = typed.get();
  EXPECT_TRUE(pid) << pid.error().text;
}

TEST_P(QuickShareOverBle, AScannedCardWithNoAddressIsReachedOverBleAndEndsInTheWords) {
  ASSERT_NO_FATAL_FAILURE(share_by_scan());
  EXPECT_TRUE(qb->lookup_quick_share_record(id(*a)));
  EXPECT_TRUE(identity_beacon_back(*a));
}

TEST_P(QuickShareOverBle, EndingTellsThePeerSealedAndBothRecordsAndTheLinkGo) {
  ASSERT_NO_FATAL_FAILURE(share_by_scan());
  // Both sides hold the other's record, and the same one stands in for a
  // pairing record on the receive side and under the control seal.
  for (auto [me, other] : {std::pair{a, b}, std::pair{b, a}}) {
    auto host = nearby::core_nearby_host(me->session);
    auto record = host->nearby_peer_record(id(*other));
    ASSERT_TRUE(record) << me->address;
    EXPECT_TRUE(record->quick_share);
  }
  qa->end_all();
  EXPECT_FALSE(qa->lookup_quick_share_record(id(*b)));
  ASSERT_TRUE(eventually([&] { return hb->read([](auto& h) { return h.ended.size() == 1; }); }));
  EXPECT_EQ(hb->read([](auto& h) { return h.ended.at(0); }), pairing::QuickShareEndReason::PeerEnd);
  EXPECT_FALSE(qb->lookup_quick_share_record(id(*a)));
  EXPECT_FALSE(nearby::core_nearby_host(b->session)->nearby_peer_record(id(*a)));
  EXPECT_TRUE(eventually([&] { return !a->link->has_live_ble_conn("B-radio") && !b->link->has_live_ble_conn("A-radio"); }));
}

TEST_P(QuickShareOverBle, TheRadioGoingOffParksTheWindowAndItsReturnPutsTheSameTokenBack) {
  auto card = qa->show();
  ASSERT_TRUE(card);
  const auto on_air = a->link->advertised_rendezvous_token();
  ASSERT_TRUE(on_air);
  power(*a, false);
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(500);
    return !ha->read([](auto& h) { return h.disarmed.empty(); });
  }));
  EXPECT_EQ(ha->read([](auto& h) { return h.disarmed.back(); }), pairing::QuickShareDisarmReason::RadioLost);
  EXPECT_FALSE(a->link->advertised_rendezvous_token());
  power(*a, true);
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(500);
    return a->link->advertised_rendezvous_token() == on_air;
  }));
  auto back = qa->armed_window();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->card.numeric_code, card->numeric_code);
}

TEST_P(QuickShareOverBle, AShownCodeNobodyTypesExpiresAndItsTokenLeavesTheAir) {
  auto card = qa->show();
  ASSERT_TRUE(card);
  ASSERT_TRUE(a->link->advertised_rendezvous_token());
  // The window's life runs out in virtual time, a few seconds a step.
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(3'000);
    return !ha->read([](auto& h) { return h.disarmed.empty(); });
  }));
  EXPECT_EQ(ha->read([](auto& h) { return h.disarmed.back(); }), pairing::QuickShareDisarmReason::Expired);
  // Off the air, so typed digits can no longer find it; A shows who it is.
  EXPECT_TRUE(eventually([&] { return !a->link->advertised_rendezvous_token() && identity_beacon_back(*a); }));
}

TEST_P(QuickShareOverBle, ATypedCodeNobodyShowsFailsAtItsDeadlineWithTheTextOfWhatThisDeviceCanHear) {
  // Nobody shows these digits: the slot waits out the deadline.
  auto none = while_time_runs([&] { return qb->begin_from_code("123456"); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text,
            "no device answered that quick-share code — check the digits, and that the other device is still showing "
            "them on the same network or in Bluetooth range");
  EXPECT_FALSE(qb->rendezvous().armed());
  if (GetParam() != ::qv::testing::CoreRadio::Direct) return;  // the refusal knob is the direct radio's
  BleCore& c = cores.add("C-radio", ble::sim::SimRadioKnobs{.refuse_scan = true}, {.pairing = true});
  std::shared_ptr<QuickShareService> qc;
  ASSERT_NO_FATAL_FAILURE(start(c, qc, std::make_shared<QuickHeard>()));
  auto deaf = while_time_runs([&] { return qc->begin_from_code("123456"); });
  ASSERT_FALSE(deaf);
  EXPECT_NE(deaf.error().text.find("this device is not scanning for Bluetooth"), std::string::npos) << deaf.error().text;
}

TEST_P(QuickShareOverBle, OtherWordsOnOneSideCloseTheWindowOnBoth) {
  auto card = qa->show();
  ASSERT_TRUE(card);
  auto pid = b_types_shown_code(card->numeric_code);
  ASSERT_TRUE(pid) << pid.error().text;
  ASSERT_TRUE(eventually([&] { return ha->read([](auto& h) { return h.words.size() == 1; }); }));
  auto wrong = ha->read([](auto& h) { return h.words.at(0); });
  std::swap(wrong[0], wrong[1]);
  EXPECT_EQ(qa->confirm_sas(wrong).error().text, "quick-share SAS: those words do not match — the window is closed");
  EXPECT_TRUE(eventually([&] { return !hb->read([](auto& h) { return h.failed_texts.empty(); }); }));
  EXPECT_FALSE(qb->lookup_quick_share_record(id(*a)));
}

}  // namespace detail_quick_share_ble_sim_test
}  // namespace qv::quick_share
