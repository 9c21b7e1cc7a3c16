/*
 * Signs and verifies device certificates made from fixed keys and compares the verifier's whole
 * error, so both its texts and the order of its checks are pinned. The helpers build bodies, keys
 * that are no usable account key, and signatures over bytes the encoder would not produce. One
 * test covers the round trip; the other runs a table of altered certificates through
 * verify_device_cert, where an empty expected text means the certificate must be accepted.
 */
#include "core/identity/cert/device_cert.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/cert_test_fixtures_internal.h"

namespace qv::identity {
namespace {

using namespace qv::identity::testing;

// All 32 seed bytes are `b`, so the keys, and with them the signatures, are the same in every run.
crypto::Ed25519KeyPair key_from(std::uint8_t b) {
  crypto::ByteArray<32> seed;
  seed.fill(b);
  return crypto::ed25519_keypair_from_secret(seed);
}

const crypto::Ed25519KeyPair kAccount = key_from(1);
const crypto::Ed25519KeyPair kOtherAccount = key_from(2);
const crypto::Ed25519KeyPair kDevice = key_from(3);

// The did is kDevice's for either account, so the bodies of two accounts differ in the aid alone.
CertBody body_of(const crypto::Ed25519KeyPair& account) {
  return {1, account.public_key, kDevice.public_key, "Laptop", "desktop", 1700000000000};
}

crypto::Ed25519PublicKey not_a_point() {
  crypto::Ed25519PublicKey k{};
  // Ed25519 stores y little-endian with the sign of x in the top bit of the last byte, so byte 0
  // alone gives y = 2 here.
  k[0] = 2;  // y = 2 has no x on the curve
  return k;
}

// y = 1 with x = 0 is the neutral element: a real curve point, so it passes the point check, but
// one of small order, which strict verification refuses.
crypto::Ed25519PublicKey identity_point() {
  crypto::Ed25519PublicKey k{};
  k[0] = 1;
  return k;
}

// Signs arbitrary bytes the way sign_device_cert signs a body.
SignedCertBody sign_raw(Bytes body, const crypto::Ed25519KeyPair& key) {
  SignedCertBody c{std::move(body), {}};
  // Signs c.body after the move, because `body` no longer holds the bytes.
  c.signature = crypto::ed25519_sign(c.body, key.seed.key());
  return c;
}

TEST(DeviceCert, SigningIsDeterministicAndVerifies) {
  const auto a = sign_device_cert(body_of(kAccount), kAccount.seed.key());
  const auto b = sign_device_cert(body_of(kAccount), kAccount.seed.key());
  EXPECT_EQ(a, b);
  // The signed bytes are the plain encoder output, with no prefix or wrapper around them.
  EXPECT_EQ(a.body, encode_cert_body(body_of(kAccount)));
  auto r = verify_device_cert(a, kAccount.public_key);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, body_of(kAccount));
}

TEST(DeviceCert, VerifyRefusals) {
  const SignedCertBody good = sign_device_cert(body_of(kAccount), kAccount.seed.key());
  // Takes the certificate by value, so `good` stays intact. Signature bytes 0 to 31 are R and 32
  // to 63 are S; byte 40 is therefore the ninth byte of S.
  const auto flip = [](SignedCertBody c, std::size_t byte, std::uint8_t mask) {
    c.signature[byte] ^= mask;
    return c;
  };
  // Each altered body is signed after the change, so its own fault is met and not a broken
  // signature.
  CertBody v2 = body_of(kAccount);
  v2.v = 2;
  CertBody bad_did = body_of(kAccount);
  bad_did.did = not_a_point();
  CertBody small_aid = body_of(kAccount);
  small_aid.aid = identity_point();
  // The same fields with v in a two-byte head: decodes, but is not the signed byte string.
  Bytes long_head = good.body;
  // Offset 3 holds the value of v as the single byte 01. In CBOR, 18 01 is the same number carried
  // in a byte after the head, so the body grows by one byte and its fields stay equal.
  long_head.erase(long_head.begin() + 3);
  const Bytes v_long = {0x18, 0x01};
  long_head.insert(long_head.begin() + 3, v_long.begin(), v_long.end());

  struct Case {
    const char* name;
    SignedCertBody cert;
    crypto::Ed25519PublicKey expected;
    std::string text;  // empty: verifies
  };
  // Some rows carry two faults to fix which is reported first: the other account's body with a bad
  // signature must fail on the aid, before the signature is looked at. The long-head pair shows
  // that the signature is checked over the bytes as received: they fail under the signature of the
  // short form and pass when signed themselves.
  const Case cases[] = {
      {"good", good, kAccount.public_key, ""},
      {"trailing byte",
       [&] {
         auto c = good;
         c.body.push_back(0);
         return c;
       }(),
       kAccount.public_key, "malformed cert body: protocol error: trailing bytes after CertBody CBOR"},
      {"cut body", SignedCertBody{Bytes(good.body.begin(), good.body.end() - 1), good.signature}, kAccount.public_key,
       "malformed cert body: protocol error: unexpected end of CBOR"},
      {"seven fields", SignedCertBody{cat({head(5, 7)}), good.signature}, kAccount.public_key,
       "malformed cert body: protocol error: CertBody CBOR must have 6 fields, got 7"},
      {"version 2, correctly signed", sign_device_cert(v2, kAccount.seed.key()), kAccount.public_key,
       "cert version must be 1, got 2"},
      {"expected key is no point", good, not_a_point(), "account pubkey is not a valid point"},
      {"certificate of another account", sign_device_cert(body_of(kOtherAccount), kOtherAccount.seed.key()),
       kAccount.public_key, "cert aid does not match expected account pubkey"},
      {"another account, bad signature too", flip(sign_device_cert(body_of(kOtherAccount), kAccount.seed.key()), 0, 1),
       kAccount.public_key, "cert aid does not match expected account pubkey"},
      {"device key is no point", sign_device_cert(bad_did, kAccount.seed.key()), kAccount.public_key,
       "cert did is not a valid point"},
      {"flipped signature bit in R", flip(good, 0, 0x01), kAccount.public_key, "cert signature verification failed"},
      {"flipped signature bit in S", flip(good, 40, 0x80), kAccount.public_key, "cert signature verification failed"},
      {"signed by another key", sign_device_cert(body_of(kAccount), kOtherAccount.seed.key()), kAccount.public_key,
       "cert signature verification failed"},
      {"non-shortest form under the original signature", SignedCertBody{long_head, good.signature},
       kAccount.public_key, "cert signature verification failed"},
      {"non-shortest form signed as sent", sign_raw(long_head, kAccount), kAccount.public_key, ""},
      {"small-order account key", sign_device_cert(small_aid, kAccount.seed.key()), identity_point(),
       "cert signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_device_cert(c.cert, c.expected);
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      // A fatal check, since the next line reads error(), which a result holding a value does not
      // have.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), QvError(ErrorKind::CertInvalid, c.text));
    }
  }
}

}  // namespace
}  // namespace qv::identity
