/*
 * Checks the host's in-memory tables with no core session and no ports behind them, then the key
 * and transfer-id helpers as plain functions. Each host test builds its own NearbyHostState, so
 * entries never carry over between tests. The tables live in the host itself and work here as
 * usual, while the forwarded lookups show their fallback answers.
 */
#include "core/session/nearby_host/nearby_host_state.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/random.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/session/nearby_host/nearby_host_keys.h"

namespace qv::nearby {
namespace detail_nearby_host_test {

TEST(NearbyHostState, AMirrorRegisteredAfterEndedOnesLeavesOnlyTheLiveOnesNewestLast) {
  NearbyHostState host({});
  auto ended = std::make_shared<ControlMirror>();
  auto live = std::make_shared<ControlMirror>();
  host.register_peer_mirror("peer", SessionKey16{1}, ended);
  host.register_peer_mirror("peer", SessionKey16{2}, live);
  // The host keeps only a weak pointer, so dropping this last strong one ends the mirror.
  // Registering session 3 then prunes entry 1 and appends, leaving 2 and 3.
  ended.reset();
  auto newest = std::make_shared<ControlMirror>();
  host.register_peer_mirror("peer", SessionKey16{3}, newest);
  auto got = host.peer_mirrors("peer");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, SessionKey16{2});
  EXPECT_EQ(got[1].second, newest);
  EXPECT_TRUE(host.peer_mirrors("other").empty());
}

TEST(NearbyHostState, RecencyTablesForgetTheOldestNewKeyAndTakeAnswersTheValue) {
  NearbyHostState host({});
  // Fills the table exactly to its cap of 256, d0 to d255, so the next new key has to push one
  // out.
  for (std::size_t i = 0; i < kUnverifiedPeersCap; ++i) host.note_unverified_peer("d" + std::to_string(i), "a");
  host.note_unverified_peer("d0", "updated");  // an update keeps d0 the oldest
  host.note_unverified_peer("new", "b");
  EXPECT_FALSE(host.unverified_peer("d0"));
  EXPECT_EQ(host.unverified_peer("d1"), "a");
  EXPECT_EQ(host.forget_unverified_peer("new"), "b");
  EXPECT_FALSE(host.forget_unverified_peer("new"));
  host.note_send_rung("send", 2);
  // Taking also removes the entry, so a second take finds nothing.
  EXPECT_EQ(host.take_send_rung("send"), std::uint8_t{2});
  EXPECT_FALSE(host.take_send_rung("send"));
}

TEST(NearbyHostState, WithoutItsServicesTheHostAnswersNone) {
  NearbyHostState host({});
  EXPECT_FALSE(host.ble_handle_of("x"));
  EXPECT_EQ(host.peer_transfer_state("x", 2), 2);
  EXPECT_TRUE(host.contact_gate_optional(std::nullopt));
  // A named contact goes to the gate, whose empty port answers no.
  EXPECT_FALSE(host.contact_gate_optional(std::string("acct")));
  host.set_cert_link_key("x", crypto::SecretBytes(32));
  EXPECT_TRUE(host.has_cert_link_key("x"));
  host.forget_cert_link_keys("x");
  EXPECT_FALSE(host.has_cert_link_key("x"));
}

TEST(NearbyHostKeys, CertLinkKeyIsTheSameWhicheverSideComputesIt) {
  const auto shared = crypto::random_array<32>();
  const auto salt = crypto::random_array<16>();
  const auto a = crypto::random_array<32>(), b = crypto::random_array<32>();
  auto ab = cert_link_transfer_key(shared, salt, a, b);
  auto ba = cert_link_transfer_key(shared, salt, b, a);
  EXPECT_TRUE(crypto::equal_ct(ab.view(), ba.view()));
  auto other_salt = cert_link_transfer_key(shared, crypto::random_array<16>(), a, b);
  EXPECT_FALSE(crypto::equal_ct(ab.view(), other_salt.view()));
}

TEST(NearbyHostKeys, RelayTransferIdNamesTheTextAndTheLastFile) {
  EXPECT_FALSE(relay_transfer_id("t", {}));
  transfer::FileMeta f1, f2, f3;
  f1.file_id.fill(1), f1.size = 10;
  f2.file_id.fill(2), f2.size = 20;
  f3.file_id.fill(3), f3.size = UINT64_MAX;
  auto one = relay_transfer_id("t", {f1, f3});
  // Both lists end in f3, and adding 10 or 20 to its UINT64_MAX size would wrap without the clamp
  // checked below.
  auto two = relay_transfer_id("t", {f2, f3});
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->first, two->first);  // only the last file's id counts
  EXPECT_EQ(one->second, UINT64_MAX);  // the total saturates
  EXPECT_NE(relay_transfer_id("u", {f1, f3})->first, one->first);
  // The same files reordered end in f1, so the id changes.
  EXPECT_NE(relay_transfer_id("t", {f3, f1})->first, one->first);
  EXPECT_EQ(relay_transfer_id("t", {f1, f2})->second, 30u);
}

}  // namespace detail_nearby_host_test
}  // namespace qv::nearby
