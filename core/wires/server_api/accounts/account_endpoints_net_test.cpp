// The account, device and roster operations against the test account server.
#include <gtest/gtest.h>

#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/server_api_net_fixture_internal.h"

namespace qv::wires {
namespace {

using testing::ServerApiNetFixture;
using testing::Signing;
using K = ServerApiErrorKind;

class AccountEndpointsNet : public ServerApiNetFixture {};

TEST_F(AccountEndpointsNet, EachOperationIsSignedAsTheServerChecks) {
  ASSERT_TRUE(verify_handle(a_, "desk@example.com"));
  ASSERT_TRUE(verify_handle(b_, "b@example.com"));
  const testing::SignedRow rows[] = {
      {"roster",
       [&](Signing how) {
         const auto path = account_roster_path(a_.id);
         auto r = api_->api_get_roster(a_.id, header_sig(a_, "GET", path, how));
         if (r && how == Signing::Good) {
           EXPECT_EQ(r->version, 1);
           EXPECT_EQ(r->devices.size(), 1u);
           if (!r->devices.empty()) EXPECT_EQ(r->devices[0].payload.device_id, a_.device.id);
           EXPECT_TRUE(r->revocations.empty());
           EXPECT_EQ(r->handles, (std::vector<RosterHandle>{{"desk@example.com", "email", true}}));
           EXPECT_TRUE(r->key_chain.has_value());
           if (r->key_chain) EXPECT_EQ(r->key_chain->genesis, a_.key.public_key);
         }
         return status_of(r);
       }},
      {"delete account",
       [&](Signing how) {
         if (how == Signing::Good) {
           const std::string proof = account_proof(
               b_, {{"account_id", b_.id}, {"handle", "b@example.com"}, {"purpose", "delete_account"}, {"v", 1}});
           EXPECT_TRUE(api_->api_request_delete_account_otp("b@example.com", b_.id, proof));
         }
         const auto path = delete_account_path(b_.id);
         const std::string code = how == Signing::Good ? otp_of("b@example.com") : "000000";
         auto r = api_->api_delete_account(b_.id, body_sig(b_, "POST", path, {{"code", code}}, how));
         if (r) {
           EXPECT_FALSE(r->receipt_id.empty());
           EXPECT_EQ(r->tables_purged, (std::vector<std::string>{"devices", "fields", "handles"}));
         }
         return status_of(r);
       }},
  };
  testing::run_signed_rows(rows);
}

TEST_F(AccountEndpointsNet, ARevocationIsCheckedUnderTheAccountKey) {
  testing::TestDevice extra;
  ASSERT_TRUE(api_->api_register_device(a_.id, testing::device_cert(a_.id, a_.key, extra)));
  Revocation rev;
  rev.payload = {a_.id, extra.id, now(), 3, 1};
  rev.sig = crypto::ed25519_sign_b64(crypto::as_bytes(revocation_payload_json(rev.payload)), b_.key.seed.key());
  auto forged = api_->api_revoke_device(a_.id, extra.id, rev);
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().kind, K::AuthFailed) << server_api_error_text(forged.error());

  rev.sig = crypto::ed25519_sign_b64(crypto::as_bytes(revocation_payload_json(rev.payload)), a_.key.seed.key());
  auto revoked = api_->api_revoke_device(a_.id, extra.id, rev);
  ASSERT_TRUE(revoked.has_value()) << server_api_error_text(revoked.error());
  EXPECT_EQ(*revoked, 3);
  auto roster = api_->api_get_roster(a_.id, header_sig(a_, "GET", account_roster_path(a_.id), Signing::Good));
  ASSERT_TRUE(roster.has_value()) << server_api_error_text(roster.error());
  ASSERT_EQ(roster->revocations.size(), 1u);
  EXPECT_EQ(roster->revocations[0].payload.device_id, extra.id);
  EXPECT_EQ(roster->revocations[0].sig, rev.sig);
}

}  // namespace
}  // namespace qv::wires
