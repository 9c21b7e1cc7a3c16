/*
 * Checks the canonical bytes of both payloads, the order and texts of the verification errors,
 * device id parsing and the account key test. The verification tests sign sample payloads with a
 * key made from a fixed seed, change one thing at a time and compare the error text. Because the
 * first failing step decides the text, several cases break a later step as well, or keep it valid,
 * to show which step answered.
 */
#include "core/domain/served_payloads.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"

namespace qv {
namespace {

using crypto::as_bytes;

const std::string kAccount(64, 'a');
const std::string kOther(64, 'b');

// The fixed seed gives the same key pair on every call, so a signature made with one result
// verifies under another.
crypto::Ed25519KeyPair account_key() {
  crypto::ByteArray<32> seed{};
  seed.fill(0x42);
  return crypto::ed25519_keypair_from_secret(seed);
}

CertPayload sample_cert() {
  // Values are matched to members by position, so reordering CertPayload means reordering this
  // list too.
  return {kAccount, std::string(64, 'd'), std::string(64, 'e'), 1700000000123, "Desk", "desktop", 1};
}
RevocationPayload sample_rev() { return {kAccount, std::string(64, 'd'), 1700000000, 7, 1}; }

TEST(ServedPayloads, CanonicalBytes) {
  EXPECT_EQ(cert_payload_canonical({"A", "D", "P", -3, "n\"", "desktop", 1}),
            R"({"account_id":"A","device_id":"D","device_pubkey":"P","enrolled_at":-3,"name":"n\"","type":"desktop","v":1})");
  EXPECT_EQ(revocation_payload_json({"A", "D", 5, 9, 1}),
            R"({"account_id":"A","device_id":"D","revoked_at":5,"roster_version":9,"v":1})");
}

TEST(ServedPayloads, VerificationSteps) {
  const auto key = account_key();
  const auto sign = [&](std::string_view bytes) { return crypto::ed25519_sign_b64(as_bytes(bytes), key.seed.key()); };
  const std::string good_sig = sign(cert_payload_canonical(sample_cert()));
  // Another letter of the base64 alphabet still decodes to 64 bytes, so the failure comes from the
  // last step and not from decoding.
  std::string flipped = good_sig;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  nlohmann::json reordered = cert_payload_json(sample_cert());
  const std::string spaced = reordered.dump(1);  // the same payload, another byte form

  // Encodes y = 2, for which the curve has no point, so decoding fails.
  crypto::Ed25519PublicKey not_a_point{};
  not_a_point[0] = 2;

  struct Case {
    const char* name;
    std::function<void(DeviceCert&)> tamper;
    std::string expected_account;
    std::string detail;  // empty: the check passes
  };
  // The cases follow the order of the steps. The "another account" case also carries the
  // undecodable signature "!", yet the account error is expected because that step runs earlier.
  // Cutting the 88-character signature to 86 removes its two padding characters, and the 63-byte
  // case is valid base64 of the wrong length. In the "another byte form" case the account key did
  // sign the same payload, but with line breaks and indents, and the check rebuilds the compact
  // form.
  const Case cases[] = {
      {"good", [](DeviceCert&) {}, kAccount, ""},
      {"expected id in upper case", [](DeviceCert&) {}, std::string(64, 'A'), ""},
      {"version 2, correctly signed",
       [&](DeviceCert& c) {
         // The version is set before signing, so the signature fits the payload and the version
         // alone causes the refusal.
         c.payload.v = 2;
         c.sig = sign(cert_payload_canonical(c.payload));
       },
       kAccount, "unsupported version 2"},
      {"another account, before the signature", [](DeviceCert& c) { c.sig = "!"; }, kOther,
       "account id does not match the account"},
      {"unpadded signature", [](DeviceCert& c) { c.sig = c.sig.substr(0, 86); }, kAccount,
       "signature is not valid base64"},
      {"63-byte signature", [](DeviceCert& c) { c.sig = crypto::base64_encode(crypto::Bytes(63)); }, kAccount,
       "signature must be 64 bytes"},
      {"flipped signature", [&](DeviceCert& c) { c.sig = flipped; }, kAccount, "signature verification failed"},
      {"changed name", [](DeviceCert& c) { c.payload.name = "Desk2"; }, kAccount, "signature verification failed"},
      {"signature over another byte form", [&](DeviceCert& c) { c.sig = sign(spaced); }, kAccount,
       "signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh, correctly signed certificate, so one case's change cannot
    // reach the next.
    DeviceCert cert{sample_cert(), good_sig};
    c.tamper(cert);
    const Status r = verify_served_device_cert(cert, c.expected_account, key.public_key);
    if (c.detail.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), QvError(ErrorKind::CertInvalid, "server contract: " + c.detail));
    }
  }

  // The account matches and good_sig passes the base64 and length steps, so the point check is
  // reached.
  const Status bad_key = verify_served_device_cert({sample_cert(), good_sig}, kAccount, not_a_point);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().text, "server contract: account pubkey is not a valid point");
}

TEST(ServedPayloads, RevocationUsesTheSameSteps) {
  const auto key = account_key();
  Revocation rev{sample_rev(), crypto::ed25519_sign_b64(as_bytes(revocation_payload_json(sample_rev())), key.seed.key())};
  EXPECT_TRUE(verify_served_revocation(rev, kAccount, key.public_key).has_value());
  EXPECT_EQ(verify_served_revocation(rev, kOther, key.public_key).error().text,
            "server contract: account id does not match the account");
  // The signature still covers roster version 7, so the bytes rebuilt with 8 no longer match it.
  rev.payload.roster_version = 8;
  EXPECT_EQ(verify_served_revocation(rev, kAccount, key.public_key).error().text,
            "server contract: signature verification failed");
  // Now the version and the signature are both wrong; the version is reported because it is
  // checked first.
  rev.payload.v = 3;
  EXPECT_EQ(verify_served_revocation(rev, kAccount, key.public_key).error().text,
            "server contract: unsupported version 3");
}

TEST(ServedPayloads, ParseDeviceIdHex) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // std::toupper needs a value that fits an unsigned char, hence the inner cast; the digits stay
  // as they are.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto a = parse_device_id_hex(lower);
  auto b = parse_device_id_hex(upper);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(crypto::hex_lower(*a), lower);

  struct Case {
    std::string text;
    std::string error;
  };
  // The first three fail on their length; the last has 64 characters, so it gets as far as the hex
  // check.
  const Case cases[] = {
      {lower.substr(1), "device_id must be 64 hex chars, got 63"},
      {"", "device_id must be 64 hex chars, got 0"},
      {lower + "0", "device_id must be 64 hex chars, got 65"},
      {"g" + lower.substr(1), "device_id is not valid hex"},
  };
  for (const auto& c : cases) {
    auto r = parse_device_id_hex(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, c.error));
  }
}

TEST(ServedPayloads, AccountKeyUsability) {
  // Encodes y = 1, the identity point: it decodes but has small order, so it reaches the second
  // half of the condition, while not_a_point stops at the first.
  crypto::Ed25519PublicKey identity{};
  identity[0] = 1;
  crypto::Ed25519PublicKey not_a_point{};
  not_a_point[0] = 2;
  EXPECT_TRUE(account_key_is_unusable(identity));
  EXPECT_TRUE(account_key_is_unusable(not_a_point));
  EXPECT_FALSE(account_key_is_unusable(account_key().public_key));
  EXPECT_EQ(account_key_chain_error("link 3 is not signed"),
            QvError(ErrorKind::CertInvalid, "account key chain: link 3 is not signed"));
}

}  // namespace
}  // namespace qv
