// The directory, one-time-code, recovery and reset operations against the
// test account server.
#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/server_api_net_fixture_internal.h"

namespace qv::wires {
namespace {

using testing::ServerApiNetFixture;
using testing::Signing;
using K = ServerApiErrorKind;

class DirectoryEndpointsNet : public ServerApiNetFixture {
 protected:
  nlohmann::json claim(const testing::TestAccount& who, std::string_view handle, std::string_view purpose) {
    return {{"account_id", who.id}, {"handle", handle}, {"purpose", purpose}, {"v", 1}};
  }
};

TEST_F(DirectoryEndpointsNet, TheLookupGoesOutFormEncodedAndSignedOverItsQuery) {
  const std::string handle = "a b&c@example.com";
  ASSERT_TRUE(verify_handle(b_, handle));
  const testing::SignedRow rows[] = {
      {"resolve",
       [&](Signing how) {
         const std::int64_t ts = now();
         const std::pair<std::string, std::string> query[] = {{"handle", how == Signing::OtherPath ? "x" : handle}};
         std::string sig = crypto::ed25519_sign_b64(
             crypto::as_bytes(directory_resolve_contract(a_.id, query, how == Signing::OtherTs ? ts + 1 : ts)),
             a_.device.key.seed.key());
         const bool unsigned_call = how == Signing::Unsigned;
         auto r = api_->api_resolve_handle(handle, {unsigned_call ? "" : a_.device.id, ts, unsigned_call ? "" : sig});
         if (r) EXPECT_EQ(*r, b_.id);
         return status_of(r);
       }},
  };
  testing::run_signed_rows(rows);
  auto requests = server_->requests();
  ASSERT_TRUE(requests.has_value());
  EXPECT_EQ(requests->back().at("path"), directory_resolve_path());
}

TEST_F(DirectoryEndpointsNet, HandleOperationsCarryTheAccountProof) {
  const std::string mail = "desk@example.com";
  ASSERT_TRUE(verify_handle(a_, "first@example.com"));
  ASSERT_TRUE(verify_handle(a_, mail));
  struct Row {
    const char* name;
    std::function<ApiStatus(const testing::TestAccount& signer)> call;
  };
  const Row rows[] = {
      {"change-primary code",
       [&](const auto& s) { return api_->api_request_change_primary_otp(mail, a_.id, account_proof(s, claim(a_, mail, kOtpChangePrimary))); }},
      {"set primary",
       [&](const auto& s) {
         const std::int64_t ts = now();
         auto statement = claim(a_, mail, kProofSetPrimary);
         statement["ts"] = ts;
         statement["v"] = 2;
         return api_->api_set_primary_handle(mail, a_.id, ts, otp_of(mail), account_proof(s, statement));
       }},
      {"remove-handle code",
       [&](const auto& s) { return api_->api_request_remove_handle_otp(mail, a_.id, account_proof(s, claim(a_, mail, kOtpRemoveHandle))); }},
      {"remove handle",
       [&](const auto& s) { return api_->api_remove_handle(mail, otp_of(mail), a_.id, account_proof(s, claim(a_, mail, kOtpRemoveHandle))); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto forged = row.call(b_);
    ASSERT_FALSE(forged.has_value());
    EXPECT_EQ(forged.error().kind, K::AuthFailed) << server_api_error_text(forged.error());
    auto r = row.call(a_);
    EXPECT_TRUE(r.has_value()) << server_api_error_text(r.error());
  }
  auto roster = api_->api_get_roster(a_.id, header_sig(a_, "GET", account_roster_path(a_.id), Signing::Good));
  ASSERT_TRUE(roster.has_value());
  EXPECT_EQ(roster->handles, (std::vector<RosterHandle>{{"first@example.com", "email", false}}));
}

TEST_F(DirectoryEndpointsNet, EscrowRecoveryAndReset) {
  const std::string mail = "me@example.com";
  ASSERT_TRUE(verify_handle(a_, mail));
  const testing::SignedRow rows[] = {
      {"escrow upload",
       [&](Signing how) {
         nlohmann::json body = {{"account_id", a_.id}, {"blob", crypto::base64_encode(crypto::as_bytes("sealed"))},
                                {"blob_version", 2}};
         return api_->api_put_recovery_escrow(body_sig(a_, "PUT", recovery_escrow_path(), std::move(body), how));
       }},
  };
  testing::run_signed_rows(rows);

  ASSERT_TRUE(api_->api_request_recovery_otp(mail));
  auto wrong = api_->api_fetch_recovery_escrow(mail, "000000");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, K::OtpBadCode);
  auto escrow = api_->api_fetch_recovery_escrow(mail, otp_of(mail));
  ASSERT_TRUE(escrow.has_value()) << server_api_error_text(escrow.error());
  const auto sealed = crypto::as_bytes("sealed");
  EXPECT_EQ(*escrow, (RecoveryEscrow{{sealed.begin(), sealed.end()}, 2, a_.id}));

  testing::TestAccount fresh;
  ASSERT_TRUE(api_->api_request_reset_otp(mail));
  const auto cert = testing::device_cert(fresh.id, fresh.key, fresh.device);
  const nlohmann::json reset = {{"account_pubkey", crypto::base64_encode(fresh.key.public_key)},
                                {"device", {{"payload", cert_payload_json(cert.payload)}, {"sig", cert.sig}}},
                                {"escrow", {{"blob", "AAAA"}, {"blob_version", 1}}},
                                {"handle", mail},
                                {"otp_code", otp_of(mail)}};
  auto account = api_->api_reset_account(reset);
  ASSERT_TRUE(account.has_value()) << server_api_error_text(account.error());
  EXPECT_EQ(*account, fresh.id);
  auto keys = api_->api_get_friend_keys(a_.id, header_sig(b_, "GET", friend_keys_path(a_.id), Signing::Good));
  ASSERT_TRUE(keys.has_value()) << server_api_error_text(keys.error());
  ASSERT_TRUE(keys->reset_into.has_value());
  EXPECT_EQ(keys->reset_into->account_id, fresh.id);
}

}  // namespace
}  // namespace qv::wires
