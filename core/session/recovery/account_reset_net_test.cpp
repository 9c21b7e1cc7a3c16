// A reset on a device that was paired nearby, against the test account
// server: the device comes out under a new device id and account, its old
// pairings forgotten.
#include "core/session/recovery/account_recovery.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/random.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/account_link/own_devices_test_support_internal.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/recovery/recovery_phrase_ops.h"
#include "testing/account_server.h"

namespace qv::recovery::detail_account_reset_net_test {

constexpr std::string_view kHandle = "a@example.test";

TEST(AccountResetNet, TheDeviceComesOutUnderANewIdWithoutItsPairings) {
  auto server = qv::testing::TestAccountServer::start();
  ASSERT_TRUE(server) << server.error();
  session::testing::SessionEnv env;
  auto a = session::testing::open_device(env, "a");
  auto d = session::testing::open_device(env, "d");
  for (auto* c : {&a, &d}) (*c)->signal_url_slot().with([&](auto& u) { u = (*server)->base_url(); });
  ASSERT_TRUE(accounts::create_account(*a, "Anna"));
  ASSERT_TRUE(accounts::register_device_on_server(*a));
  ASSERT_TRUE(accounts::request_handle_otp(*a, kHandle));
  ASSERT_TRUE(accounts::verify_handle_otp(*a, kHandle, (*server)->otp_of(kHandle)));
  const std::string old_account = a->identity().current_account_id()->text();

  const std::string old_id = identity::key_id_hex(identity::keystore_nearby_identity(d->keystore())->device_public);
  auto pairing = pairing::session_nearby_pairing(*d);
  ASSERT_TRUE(pairing) << pairing.error().text;
  pairing::VerifiedPairing peer;
  peer.peer_name = "Pat";
  peer.peer_device_type = "desktop";
  peer.peer_device_pub.fill(7);
  peer.pairing_key = crypto::random_secret(32);
  (*pairing)->state()->commit_pairing_record("pid", peer);
  ASSERT_EQ((*pairing)->state()->paired_peer_ids().size(), 1u);

  ASSERT_TRUE(request_reset_code(*d, kHandle));
  auto reset = reset_account(*d, kHandle, (*server)->otp_of(kHandle), "Dora", "Tablet");
  ASSERT_TRUE(reset.has_value()) << debug_qv_error(reset.error());

  const std::string new_id = d->identity().current_device_id()->text();
  EXPECT_NE(new_id, old_id);
  EXPECT_NE(d->identity().current_account_id()->text(), old_account);
  EXPECT_TRUE((*pairing)->state()->paired_peer_ids().empty());
  EXPECT_EQ(recovery_phrase_status(*d), (RecoveryPhraseStatus{true, false}));
  // The server holds the new device under the new account, and the reset's escrow.
  auto snap = (*server)->get_json("/_test/accounts/" + d->identity().current_account_id()->text());
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ((*snap)["devices"].size(), 1u);
  EXPECT_EQ((*snap)["devices"][0]["payload"]["device_id"], new_id);
  EXPECT_TRUE((*snap)["escrow"].is_object());
  // A second reset on a device with an account is refused before any server call.
  auto again = reset_account(*d, kHandle, "000000", "Dora", "Tablet");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::AccountExists);
}

}  // namespace qv::recovery::detail_account_reset_net_test
