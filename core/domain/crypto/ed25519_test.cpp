/*
 * Exercises key derivation, signing and strict verification, first on inputs that must succeed and
 * then on ones that must be refused. The RFC table is shared: one test follows each entry from
 * seed to key pair to signature to verification, and later tests take a valid entry and spoil one
 * part of it. The last test uses forms that satisfy the plain point equation or carry a key that
 * is no point.
 */
#include "core/domain/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/test_bytes_internal.h"

namespace qv::crypto {
namespace {

using qv::crypto::testing::unhex;
using qv::crypto::testing::unhex_array;

// All fields are hexadecimal text: 32 bytes of seed, 32 of public key, 64 of signature, and a
// message that may be empty. The digits must be lower case, because results are compared as
// hex_lower text.
struct Vector {
  std::string_view seed, public_key, message, signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.seed);
    const auto seed = unhex_array<32>(v.seed);
    const Bytes message = unhex(v.message);
    const Ed25519KeyPair pair = ed25519_keypair_from_secret(seed);
    EXPECT_EQ(hex_lower(pair.public_key), v.public_key);
    EXPECT_TRUE(equal_ct(pair.seed.view(), seed));
    // Ed25519 draws its nonce from the seed and the message, not from a random source, so the
    // signature can be compared byte for byte.
    const Ed25519Signature sig = ed25519_sign(message, seed);
    EXPECT_EQ(hex_lower(sig), v.signature);
    EXPECT_EQ(ed25519_sign_b64(message, seed), base64_encode(sig));
    EXPECT_TRUE(ed25519_verify_strict(pair.public_key, message, sig));
  }
}

TEST(Ed25519, SignB64IsDeterministicPaddedText) {
  const Ed25519KeyPair pair = generate_ed25519_keypair();
  const std::string a = ed25519_sign_b64(as_bytes("message"), pair.seed.key());
  EXPECT_EQ(a, ed25519_sign_b64(as_bytes("message"), pair.seed.key()));
  // 64 bytes are 21 groups of three, giving 84 characters, and one byte left over, giving two
  // characters and two padding signs: 88.
  EXPECT_EQ(a.size(), 88u);
  EXPECT_TRUE(a.ends_with("=="));
  auto raw = base64_decode(a);
  // This must stop the test on failure, since the copy below writes into a fixed array and relies
  // on the decoded size.
  ASSERT_TRUE(raw && raw->size() == kSignatureSize);
  Ed25519Signature sig;
  std::copy(raw->begin(), raw->end(), sig.begin());
  EXPECT_TRUE(ed25519_verify_strict(pair.public_key, as_bytes("message"), sig));
  EXPECT_EQ(pair.public_key, ed25519_keypair_from_secret(pair.seed.key()).public_key);
}

TEST(Ed25519, VerifyRefusesWrongMessageKeyOrSignature) {
  // The third vector has a two-byte message, so there is a byte 0 to flip; the first vector's
  // message is empty.
  const Vector& v = kRfc8032[2];
  const auto pub = unhex_array<32>(v.public_key);
  const Bytes message = unhex(v.message);
  const auto sig = unhex_array<64>(v.signature);
  // Takes its argument by value and returns the changed copy, so each expectation starts again
  // from the valid originals. It serves byte vectors and fixed arrays alike.
  auto flip = [](auto c, std::size_t i) {
    c[i] ^= 0x01;
    return c;
  };
  EXPECT_FALSE(ed25519_verify_strict(pub, flip(message, 0), sig));
  EXPECT_FALSE(ed25519_verify_strict(pub, {}, sig));
  EXPECT_FALSE(ed25519_verify_strict(flip(pub, 0), message, sig));
  // A signature is R in bytes 0 to 31 and S in bytes 32 to 63: this flip damages R, and the one at
  // byte 40 damages S.
  EXPECT_FALSE(ed25519_verify_strict(pub, message, flip(sig, 0)));
  EXPECT_FALSE(ed25519_verify_strict(pub, message, flip(sig, 40)));
  EXPECT_FALSE(ed25519_verify_strict(unhex_array<32>(kRfc8032[0].public_key), message, sig));
}

// Signatures that a verifier reducing S or admitting small-order points would
// accept, which strict verification refuses.
TEST(Ed25519, StrictVerifyRefusesMalleableAndSmallOrderForms) {
  struct Case {
    const char* name;
    std::string_view public_key, message, signature;
  };
  const std::string_view identity = "0100000000000000000000000000000000000000000000000000000000000000";
  // 64 zero digits are the 32 bytes of S = 0, after the 32 bytes of R.
  const std::string identity_r_zero_s = std::string(identity) + std::string(64, '0');
  // R takes 2 + 62 digits and S the same; S is little-endian, so a leading 01 means 1. Under the
  // identity key [k]A vanishes and the equation becomes [1]B = R, which holds for every message,
  // so a refusal must come from the key check.
  const std::string base_r_one_s =
      std::string("58") + std::string(62, '6') + "01" + std::string(62, '0');
  const Case cases[] = {
      // RFC 8032 test 1 with S replaced by S + L: the same point equation, a
      // second spelling of the signature.
      {"S not reduced", kRfc8032[0].public_key, "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe"
       "24655141438e7a101b"},
      // Identity key, R the identity and S = 0 satisfy [S]B = R + [k]A for every
      // message.
      {"small-order key and R", identity, "616e79", identity_r_zero_s},
      {"small-order key, non-canonical spelling", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "616e79", identity_r_zero_s},
      // R the base point and S = 1: only the key is at fault. The key chain
      // takes a key that signs the next link as a usable point on this refusal.
      {"small-order key, R of prime order", identity, "616e79", base_r_one_s},
      // y = 2 has no x on the curve.
      {"key not on the curve", "0200000000000000000000000000000000000000000000000000000000000000", "616e79",
       base_r_one_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ed25519_verify_strict(unhex_array<32>(c.public_key), unhex(c.message), unhex_array<64>(c.signature)));
  }
}

}  // namespace
}  // namespace qv::crypto
