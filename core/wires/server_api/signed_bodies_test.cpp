/*
 * Checks signed request bodies and the signature of a synced-field write against JSON statements
 * spelled out as literals. The request-body tests hash the literal body without its top-level
 * "sig", place that digest in a literal contract and verify the produced signature over it. The
 * synced-field test verifies its signature over the literal statement directly.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/ed25519.h"
#include "core/wires/server_api/key_chain_body.h"
#include "core/wires/server_api/signature_check_internal.h"
#include "core/wires/server_api/signed_body.h"
#include "core/wires/server_api/sync/sync_fields.h"

namespace qv::wires {
namespace {

using qv::wires::testing::sha256_hex;
using qv::wires::testing::verifies;

// The fixed seed gives the same key pair on each call. Ed25519 signatures are deterministic, so
// whole signed bodies can be compared for equality below.
crypto::Ed25519KeyPair device_key() {
  crypto::ByteArray<32> seed;
  seed.fill(0x22);
  return crypto::ed25519_keypair_from_secret(seed);
}

// The signed statements written out by hand, so a change in member order,
// escaping or digest input shows here.
TEST(SignedBodies, KeyChainBodySignsTheContractOfItsPath) {
  const auto key = device_key();
  const nlohmann::json link = {{"v", 1}, {"newAccountPub", "ab"}, {"sig", "inner"}};
  const nlohmann::json body = key_chain_body("acct", "dev", link, 1700000000, key.seed.key());

  // The four are device_id, link, sig and ts.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body.at("device_id"), "dev");
  EXPECT_EQ(body.at("ts"), 1700000000);
  EXPECT_EQ(body.at("link"), link);  // the link keeps its own "sig"
  // Just the outer "sig" stays out of the digest; the one inside "link" is ordinary data and is
  // hashed with it.
  const std::string digest =
      sha256_hex(R"({"device_id":"dev","link":{"newAccountPub":"ab","sig":"inner","v":1},"ts":1700000000})");
  const std::string contract = R"({"account_id":"acct","body_sha256":")" + digest +
                               R"(","method":"POST","path":"/api/v1/accounts/acct/key-chain","ts":1700000000,"v":1})";
  EXPECT_TRUE(verifies(key.public_key, contract, body.at("sig").get<std::string>()));
}

TEST(SignedBodies, SignRequestBodyReplacesAStaleSig) {
  const auto key = device_key();
  // If "old" were still in the body when it is digested, the digest would differ from the one
  // below and the check would fail. The negative time shows that ts is written as a plain signed
  // decimal.
  const nlohmann::json signed_once =
      sign_request_body({{"bytes", 10}, {"sig", "old"}}, {"acct", "dev", key.seed.key()}, "POST", "/p", -3);
  const std::string digest = sha256_hex(R"({"bytes":10,"device_id":"dev","ts":-3})");
  const std::string contract =
      R"({"account_id":"acct","body_sha256":")" + digest + R"(","method":"POST","path":"/p","ts":-3,"v":1})";
  EXPECT_TRUE(verifies(key.public_key, contract, signed_once.at("sig").get<std::string>()));
}

TEST(SignedBodies, SignRequestBodyOwnsItsThreeMembersAndSortsItsKeys) {
  const auto key = device_key();
  const BodySigner signer{"acct", "dev", key.seed.key()};
  // Wrong values for the three signed members must be overwritten, and "zeta" is listed before
  // "alpha" to show the sorting.
  const nlohmann::json stale = {{"zeta", 1}, {"device_id", "other"}, {"ts", 5}, {"sig", "old"}, {"alpha", true}};
  const nlohmann::json once = sign_request_body(stale, signer, "POST", "/api/v1/presence/ping", 1700000000);
  EXPECT_EQ(once.at("device_id"), "dev");
  EXPECT_EQ(once.at("ts"), 1700000000);
  // "sig" sorts between "device_id" and "ts", so this prefix and the suffix below pin everything
  // except the signature text.
  EXPECT_TRUE(once.dump().starts_with(R"({"alpha":true,"device_id":"dev","sig":")")) << once.dump();
  EXPECT_TRUE(once.dump().ends_with(R"(","ts":1700000000,"zeta":1})")) << once.dump();
  const std::string digest = sha256_hex(R"({"alpha":true,"device_id":"dev","ts":1700000000,"zeta":1})");
  const std::string contract = R"({"account_id":"acct","body_sha256":")" + digest +
                               R"(","method":"POST","path":"/api/v1/presence/ping","ts":1700000000,"v":1})";
  EXPECT_TRUE(verifies(key.public_key, contract, once.at("sig").get<std::string>()));

  // Signing its own output again changes nothing: the old sig is not digested.
  EXPECT_EQ(sign_request_body(once, signer, "POST", "/api/v1/presence/ping", 1700000000), once);
  // One second more changes ts in both the body digest and the contract, so the signature must
  // change too.
  const nlohmann::json later = sign_request_body(stale, signer, "POST", "/api/v1/presence/ping", 1700000001);
  EXPECT_EQ(later.at("ts"), 1700000001);
  EXPECT_NE(later.at("sig"), once.at("sig"));
}

TEST(SignedBodies, SyncFieldsSignatureCoversAccountAndFields) {
  const auto key = device_key();
  // The name holds raw UTF-8 bytes and the second value has its keys out of order. The statement
  // below expects the bytes unescaped and the keys sorted at each depth, but the fields still in
  // the order given.
  const SyncFieldPut fields[] = {{"profile.name", "Zo\xc3\xab", 2, 1700000000000},
                                 {"contacts", nlohmann::json::parse(R"({"b":1,"a":[null]})"), 1, 5}};
  const std::string sig = sign_sync_fields("acct", fields, key.seed.key());
  const std::string statement =
      "{\"account_id\":\"acct\",\"fields\":[{\"field\":\"profile.name\",\"revision\":2,\"updated_at\":1700000000000,"
      "\"value\":\"Zo\xc3\xab\"},{\"field\":\"contacts\",\"revision\":1,\"updated_at\":5,\"value\":{\"a\":[null],"
      "\"b\":1}}],\"v\":1}";
  EXPECT_TRUE(verifies(key.public_key, statement, sig));
  // The account id is part of the signed statement, so the same fields signed for another account
  // do not verify.
  EXPECT_FALSE(verifies(key.public_key, statement, sign_sync_fields("other", fields, key.seed.key())));

  const nlohmann::json body = sync_fields_put_body(fields, sig, "dev");
  EXPECT_EQ(body.at("fields"), sync_fields_json(fields));
  EXPECT_EQ(body.at("sig"), sig);
  EXPECT_EQ(body.at("writer_device_id"), "dev");
  EXPECT_EQ(body.size(), 3u);
}

}  // namespace
}  // namespace qv::wires
