/*
 * Key agreement is checked against published vectors first, then with fresh random pairs, where
 * both sides must reach the same secret. The refusals follow: peer points that give an all-zero
 * result, and bytes that are no Ed25519 point. Results are asserted to hold a value before they
 * are dereferenced, and to hold none before their error is read.
 */
#include "core/domain/crypto/x25519.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/test_bytes_internal.h"

namespace qv::crypto {
namespace {

using qv::crypto::testing::unhex_array;

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    std::string_view scalar, u, out;
  };
  // The inputs are deliberately not normalised. X25519 adjusts the scalar itself: in the first
  // case the low byte a5 becomes a0 and the high byte c4 becomes 44. It also ignores the top bit
  // of u, so the final 93 of the second u counts as 13.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // The first step of the iterated test: k = u = 9.
      {"0900000000000000000000000000000000000000000000000000000000000000",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    auto r = x25519_shared_secret(unhex_array<32>(c.scalar), unhex_array<32>(c.u));
    ASSERT_TRUE(r);
    EXPECT_EQ(hex_lower(r->view()), c.out);
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  const auto a = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto b = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Each side derives its public key from its own secret, and the other side then combines that
  // key with its own secret. The public keys are compared with the vectors first, so a fault in
  // the base multiplication shows apart from one in the agreement.
  const auto a_pub = x25519_public_key(a);
  const auto b_pub = x25519_public_key(b);
  EXPECT_EQ(hex_lower(a_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_lower(b_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = x25519_shared_secret(a, b_pub);
  auto k2 = x25519_shared_secret(b, a_pub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex_lower(k1->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
}

TEST(X25519, GeneratedPairsAgree) {
  const X25519KeyPair a = generate_x25519_keypair();
  const X25519KeyPair b = generate_x25519_keypair();
  // Recomputing the public key from the stored secret shows that the pair belongs together, which
  // agreement between two pairs alone would not pin down.
  EXPECT_EQ(a.public_key, x25519_public_key(a.secret.key()));
  auto k1 = x25519_shared_secret(a.secret.key(), b.public_key);
  auto k2 = x25519_shared_secret(b.secret.key(), a.public_key);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
}

// Points of small order (and their non-canonical spellings) give an all-zero
// result for every secret, which must never become a key.
TEST(X25519, RefusesSmallOrderPeerKeys) {
  // The values are little-endian and p is 2^255 - 19. The list holds 0 and 1, two points of order
  // 8, then p - 1, p and p + 1; the last two are other spellings of 0 and 1.
  const std::string_view points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // One secret serves for all the points, since the zero result does not depend on it.
  const X25519KeyPair mine = generate_x25519_keypair();
  for (auto p : points) {
    SCOPED_TRACE(p);
    auto r = x25519_shared_secret(mine.secret.key(), unhex_array<32>(p));
    // ASSERT leaves the test at the first point that is accepted, because error() may not be read
    // on a result that holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QvError(ErrorKind::CertInvalid, "low-order X25519 point"));
  }
}

// Two devices that know only each other's signing keys agree on one secret,
// and the converted scalar's public key is the converted signing key.
TEST(X25519, Ed25519DeviceKeysAgreeThroughTheirX25519Forms) {
  const Ed25519KeyPair alice = generate_ed25519_keypair();
  const Ed25519KeyPair bob = generate_ed25519_keypair();
  const SecretBytes alice_x = x25519_secret_of_ed25519_seed(alice.seed.key());
  const SecretBytes bob_x = x25519_secret_of_ed25519_seed(bob.seed.key());
  auto alice_pub = x25519_public_of_ed25519(alice.public_key);
  auto bob_pub = x25519_public_of_ed25519(bob.public_key);
  ASSERT_TRUE(alice_pub && bob_pub);
  // Both routes must meet: converting the public signing key gives the same point as converting
  // the seed and multiplying the base point by it. Without this, a peer would compute with a key
  // that does not match the local scalar.
  EXPECT_EQ(*alice_pub, x25519_public_key(alice_x.key()));
  auto one = x25519_shared_secret(alice_x.key(), *bob_pub);
  auto two = x25519_shared_secret(bob_x.key(), *alice_pub);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(crypto::hex_lower(one->view()), crypto::hex_lower(two->view()));

  // Not a point of the curve (y = 2 has no x).
  auto bad = x25519_public_of_ed25519(unhex_array<32>("0200000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), QvError(ErrorKind::CertInvalid, "not an Ed25519 point"));
}

}  // namespace
}  // namespace qv::crypto
