// Two paired cores hold an authenticated link to each other. When one types
// the code the other shows, or scans its card, its dial to that peer is
// refused (one link to a peer at a time), so the share rides the held link:
// the code is asked and answered on it (the words compared on both either
// way), and the link is still the paired one, read by its listeners,
// afterwards.
#include "core/session/quick_share/quick_share_ble_fixture_internal.h"
#include "core/transports/ble/ble_link_transport.h"
#include "testing/log_capture.h"

namespace qv::quick_share {
namespace detail_quick_share_held_link_sim_test {

using ::qv::testing::eventually;

using ble_fixture::QuickShareOverAHeldLink;

INSTANTIATE_TEST_SUITE_P(Radios, QuickShareOverAHeldLink,
                         ::testing::Values(::qv::testing::CoreRadio::Direct, ::qv::testing::CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

TEST_P(QuickShareOverAHeldLink, ATypedCodeForAPeerAlreadyLinkedRidesTheHeldLink) {
  ASSERT_NO_FATAL_FAILURE(pair());
  ::qv::testing::LogCapture logs;
  auto card = qa->show();
  ASSERT_TRUE(card) << card.error().text;
  auto pid = b_types_shown_code(card->numeric_code);
  ASSERT_TRUE(pid) << pid.error().text;
  ASSERT_TRUE(eventually([&] {
    return ha->read([](auto& h) { return h.words.size() == 1; }) && hb->read([](auto& h) { return h.words.size() == 1; });
  }));
  const auto words = hb->read([](auto& h) { return h.words.at(0); });
  EXPECT_EQ(words, ha->read([](auto& h) { return h.words.at(0); }));
  ASSERT_TRUE(qb->confirm_sas(words));
  ASSERT_TRUE(qa->confirm_sas(words));
  ASSERT_TRUE(eventually([&] { return established_on_both(); }));
  EXPECT_EQ(logs.count("quick-share rendezvous is riding the authenticated BLE link this device already holds to the "
                       "peer — no second dial"),
            1u);
  EXPECT_TRUE(qa->lookup_quick_share_record(id(*b)));
  EXPECT_TRUE(qb->lookup_quick_share_record(id(*a)));
  // The link is still the paired one, read again by its listeners.
  EXPECT_TRUE(eventually([&] { return held_and_served(); }));
}

TEST_P(QuickShareOverAHeldLink, AScannedCardForAPeerAlreadyLinkedRidesTheHeldLink) {
  ASSERT_NO_FATAL_FAILURE(pair());
  ::qv::testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(share_by_scan());
  EXPECT_EQ(logs.count("quick-share rendezvous is riding the authenticated BLE link this device already holds to the "
                       "peer — no second dial"),
            1u);
  EXPECT_TRUE(eventually([&] { return held_and_served(); }));
}

// A session reading the held link through its listener must keep every
// line: the code is not asked over that link, and the refused dial backs
// off as any refused dial does.
TEST_P(QuickShareOverAHeldLink, ALinkASessionReadsIsNotRidden) {
  ASSERT_NO_FATAL_FAILURE(pair());
  auto raw = b->link->ble_raw_conn_for("A-radio");
  ASSERT_TRUE(raw);
  auto session = b->link->claim_post_pairing_wire("A-radio", ble::make_plain_ble_wire(raw));
  ::qv::testing::LogCapture logs;
  auto card = qa->show();
  ASSERT_TRUE(card) << card.error().text;
  auto pid = while_time_runs([&] { return qb->begin_from_code(card->numeric_code); });
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().text.starts_with("no device answered that quick-share code")) << pid.error().text;
  EXPECT_GE(logs.count("not riding the held BLE link: a session is running on it, or no post-pairing reader is "
                       "registered on it, so this device cannot become its only reader"),
            1u);
  EXPECT_EQ(logs.count("quick-share rendezvous is riding the authenticated BLE link this device already holds to the "
                       "peer — no second dial"),
            0u);
  EXPECT_TRUE(b->link->serves_post_pairing("A-radio"));
}

}  // namespace detail_quick_share_held_link_sim_test
}  // namespace qv::quick_share
