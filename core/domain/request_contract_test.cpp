/*
 * Pins the exact bytes and digests that request signing rests on, because a signature fails as
 * soon as one byte differs between the two sides. The byte tests compare the contract builders
 * with literal JSON text, so a change in member order, spacing or escaping shows up here. The last
 * test signs a request with a new key, checks it the way the server does and then builds the
 * headers from the same values.
 */
#include "core/domain/request_contract.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"

namespace qv {
namespace {

using nlohmann::json;

TEST(RequestContract, VersionOneBytes) {
  struct Case {
    const char* name;
    RequestContract contract;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"with a body", {"A", "POST", "/api/v1/groups", 1700000000, "D"},
       R"({"account_id":"A","body_sha256":"D","method":"POST","path":"/api/v1/groups","ts":1700000000,"v":1})"},
      {"without a body", {"A", "GET", "/api/v1/groups", 1700000000, ""},
       R"({"account_id":"A","body_sha256":"","method":"GET","path":"/api/v1/groups","ts":1700000000,"v":1})"},
      {"negative time", {"A", "DELETE", "/x", -5, ""},
       R"({"account_id":"A","body_sha256":"","method":"DELETE","path":"/x","ts":-5,"v":1})"},
      {"texts are escaped", {"A", "PUT", "/p/\xe2\x80\xa8/\xc3\xa9", 0, "\x0b"},
       "{\"account_id\":\"A\",\"body_sha256\":\"\\u000b\",\"method\":\"PUT\",\"path\":\"/p/\\u2028/\xc3\xa9\","
       "\"ts\":0,\"v\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestContract& r = c.contract;
    EXPECT_EQ(r.canonical_bytes(), c.bytes);
    EXPECT_EQ(request_contract_with_body(r.account_id, r.method, r.path, r.ts, r.body_sha256), c.bytes);
  }
}

TEST(RequestContract, DirectoryResolveBytes) {
  // The name "handle" appears twice, so "anna/é" replaces "first"; "b" sorts before it, and
  // neither the slash nor é is escaped.
  const std::pair<std::string, std::string> query[] = {{"handle", "first"}, {"b", "x"}, {"handle", "anna/é"}};
  EXPECT_EQ(directory_resolve_contract("A", query, 1700000000),
            R"({"account_id":"A","body_sha256":"","method":"GET","path":"/api/v1/directory/resolve",)"
            R"("query":{"b":"x","handle":"anna/é"},"ts":1700000000,"v":2})");
  // Without parameters the query member is still written, as an empty object.
  EXPECT_EQ(directory_resolve_contract("A", {}, 1),
            R"({"account_id":"A","body_sha256":"","method":"GET","path":"/api/v1/directory/resolve",)"
            R"("query":{},"ts":1,"v":2})");
}

TEST(RequestContract, SyncFieldsBytesHaveNoBodyDigest) {
  EXPECT_EQ(sync_fields_get_contract("A", 1700000000),
            R"({"account_id":"A","method":"GET","path":"/api/v1/sync/fields","ts":1700000000,"v":1})");
}

TEST(RequestContract, BodyDigestDropsTopLevelSigOnly) {
  // sha256 of {"a":[1,2],"name":"x"}
  const std::string_view digest = "246bfd56597bbb84105ee65cef427cca23a20511fe02f85a45b103f48fc530de";
  EXPECT_EQ(canonical_body_sha256_hex(json::parse(R"({"name":"x","sig":"abc","a":[1,2]})")), digest);
  EXPECT_EQ(canonical_body_sha256_hex(json::parse(R"({"a":[1,2],"name":"x"})")), digest);
  // Here sig sits one level down, inside name, so it counts towards the digest and the two results
  // differ.
  EXPECT_NE(canonical_body_sha256_hex(json::parse(R"({"a":[1,2],"name":{"sig":1}})")),
            canonical_body_sha256_hex(json::parse(R"({"a":[1,2],"name":{}})")));
  // An array has no members, so the text "sig" inside it stays and is hashed with the rest.
  const json array = json::parse(R"(["sig"])");
  EXPECT_EQ(canonical_body_sha256_hex(array),
            crypto::hex_lower(crypto::sha256_digest(crypto::as_bytes(R"(["sig"])"))));
}

TEST(RequestContract, SignedRequestVerifiesUnderTheDeviceKeyOnly) {
  const crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  const std::string account_id(64, 'a');
  const std::int64_t ts = 1700000000;
  const std::string sig = sign_server_request(account_id, device.seed.key(), "GET", "/api/v1/roster", ts);
  // 64 signature bytes in padded base64 take 22 groups of 4 characters, 88 in all.
  ASSERT_EQ(sig.size(), 88u);

  // What the server does: rebuild the bytes from the request, check the signature.
  auto verifies = [&](const std::string& contract, const std::string& sig_b64,
                      const crypto::Ed25519PublicKey& key) {
    auto raw = crypto::base64_decode(sig_b64);
    // The length has to be checked before the copy, which writes every decoded byte into the
    // fixed-size s.
    if (!raw || raw->size() != crypto::kSignatureSize) return false;
    crypto::Ed25519Signature s;
    std::copy(raw->begin(), raw->end(), s.begin());
    return crypto::ed25519_verify_strict(key, crypto::as_bytes(contract), s);
  };
  const std::string contract = request_contract_with_body(account_id, "GET", "/api/v1/roster", ts, "");
  EXPECT_TRUE(verifies(contract, sig, device.public_key));
  // Three places are changed in turn: the opening brace, the first letter of "roster" in the path,
  // and the last character but one, which is the 1 of "v":1.
  for (std::size_t i : {std::size_t{0}, contract.find("roster"), contract.size() - 2}) {
    std::string altered = contract;
    altered[i] ^= 0x01;
    EXPECT_FALSE(verifies(altered, sig, device.public_key)) << "contract byte " << i;
  }
  std::string altered_sig = sig;
  // Swapping one base64 letter for another keeps the text decodable to 64 bytes, so the signature
  // check itself has to refuse it.
  altered_sig[10] = altered_sig[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifies(contract, altered_sig, device.public_key));
  EXPECT_FALSE(verifies(request_contract_with_body(account_id, "GET", "/api/v1/roster", ts + 1, ""), sig,
                        device.public_key));
  EXPECT_FALSE(verifies(contract, sig, crypto::generate_ed25519_keypair().public_key));

  const std::string device_id = crypto::hex_lower(crypto::sha256_digest(device.public_key));
  const auto headers = signed_request_headers(device_id, ts, sig);
  EXPECT_EQ(headers[0].name, "X-Device-ID");
  EXPECT_EQ(headers[0].value, device_id);
  EXPECT_EQ(headers[1].name, "X-Timestamp");
  EXPECT_EQ(headers[1].value, "1700000000");
  EXPECT_EQ(headers[2].name, "X-Signature");
  EXPECT_EQ(headers[2].value, sig);
  EXPECT_EQ(signed_request_headers(device_id, -42, sig)[1].value, "-42");
}

}  // namespace
}  // namespace qv
