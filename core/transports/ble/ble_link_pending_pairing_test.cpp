/*
 * Exercises the table of parked pairings through the link, first alone and then with the results
 * of dials. One test fills the table to its cap of 8 and walks a single key through replacement,
 * cancellation and refusal. The other parks three pairings and gives each a different ending:
 * landed, landed after a cancel, and dial failed. The callbacks append to vectors the test owns,
 * so these must outlive the link calls.
 */
#include <gtest/gtest.h>

#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_test_support_internal.h"

namespace qv::ble::link_test {
namespace {

struct PendingPairings : LinkFixture {};

PendingBlePairing parked(std::string id, std::vector<std::string>* landed = nullptr,
                         std::vector<std::string>* failed = nullptr) {
  PendingBlePairing p;
  p.pairing_id = std::move(id);
  if (landed) p.on_landed = [landed](LinkHandoff l) { landed->push_back(l.conn_id); };
  if (failed) p.on_failed = [failed](const QvError& e) { failed->push_back(e.text); };
  return p;
}

TEST_F(PendingPairings, CapCancelAndReplace) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(link->add_pending_ble_pairing("k" + std::to_string(i), parked("p")));
  EXPECT_EQ(link->add_pending_ble_pairing("k8", parked("p")).error().text, "too many pending BLE pairings (cap 8)");
  EXPECT_TRUE(link->add_pending_ble_pairing("k0", parked("again")));  // a held key is replaced, even at the cap
  EXPECT_TRUE(link->ble_pending_pairing());
  ASSERT_TRUE(link->cancel_pending_pairing("again"));
  // The first cancel moved the record's stage above 4, and cancelling matches only stages up to 4,
  // so the same id is not found twice.
  EXPECT_FALSE(link->cancel_pending_pairing("again"));
  EXPECT_EQ(link->add_pending_ble_pairing("k0", parked("new")).error().text, "pairing already in progress");
  auto replacing = parked("new");
  replacing.replace = true;
  EXPECT_TRUE(link->add_pending_ble_pairing("k0", std::move(replacing)));
}

TEST_F(PendingPairings, ALandedLinkRunsItsPairingUnlessItWasCancelledAndAFailedDialFailsIt) {
  ASSERT_TRUE(link->start_ble_control("everyone"));
  std::vector<std::string> landed, failed;
  ASSERT_TRUE(link->add_pending_ble_pairing("run", parked("p1", &landed, &failed)));
  ASSERT_TRUE(link->add_pending_ble_pairing("gone", parked("p2", &landed, &failed)));
  ASSERT_TRUE(link->add_pending_ble_pairing("lost", parked("p3", &landed, &failed)));
  ASSERT_TRUE(link->cancel_pending_pairing("p2"));
  // The key doubles as the conn id here, which is why landed ends up holding "run".
  link->ble_on_connected("run", "run", true, 185);
  link->ble_on_connected("gone", "gone", true, 185);
  link->ble_on_dial_failed("lost");
  // "gone" shows up in neither vector: a cancelled pairing's link is released without calling
  // on_landed or on_failed.
  EXPECT_EQ(landed, std::vector<std::string>{"run"});
  EXPECT_EQ(failed, std::vector<std::string>{"BLE dial failed before a link came up"});
  EXPECT_EQ(radio->count("release_central"), 1u);  // the cancelled pairing's link
  EXPECT_FALSE(link->ble_pending_pairing());
  EXPECT_FALSE(link->on_pairing_link_landed("run", "run"));  // taken once
}

}  // namespace
}  // namespace qv::ble::link_test
