/*
 * Checks point decoding and the small-order test against fixed encodings, against sums that lie
 * outside the prime-order subgroup, and against libsodium on fresh keys and random bytes. The
 * table pins the edges of the encoding, and the loop then looks for disagreement on inputs nobody
 * picked. Libsodium plays two parts: it adds points to build the mixed-order keys, and it is the
 * stricter reference.
 */
#include "core/domain/crypto/ed25519_point.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/test_bytes_internal.h"

namespace qv::crypto {
namespace {

using qv::crypto::testing::unhex_array;

// An encoding is y as 32 little-endian bytes, with the sign of x in the top bit of the last byte.
constexpr std::string_view kBase = "5866666666666666666666666666666666666666666666666666666666666666";
constexpr std::string_view kOrderTwo = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

TEST(Ed25519Point, DecodingAndSmallOrder) {
  struct Case {
    const char* name;
    std::string_view hex;
    bool decodes;
    bool small;
  };
  // Sign-bit cases come in pairs: y = 1 has x = 0 as its one root, so a set sign bit is refused,
  // while y = 0 has two opposite roots and either bit names a point. A refused encoding is
  // expected to answer false to both questions, so "not small order" alone does not mean "a
  // point".
  const Case cases[] = {
      {"base point", kBase, true, false},
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", true, true},
      {"identity with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080", false,
       false},
      {"order two", kOrderTwo, true, true},
      {"order four", "0000000000000000000000000000000000000000000000000000000000000000", true, true},
      {"order four, other sign", "0000000000000000000000000000000000000000000000000000000000000080", true, true},
      {"order eight", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true, true},
      {"order eight, other root", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true, true},
      {"y = 2 is on no point", "0200000000000000000000000000000000000000000000000000000000000000", false, false},
      {"y = p is not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"y = p + 1 is not canonical", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = unhex_array<kPublicKeySize>(c.hex);
    EXPECT_EQ(ed25519_point_decodes(key), c.decodes);
    EXPECT_EQ(ed25519_point_has_small_order(key), c.small);
  }
}

TEST(Ed25519Point, MixedOrderPointDecodesThoughOutsideTheSubgroup) {
  const auto base = unhex_array<kPublicKeySize>(kBase);
  const auto two = unhex_array<kPublicKeySize>(kOrderTwo);
  Ed25519PublicKey mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), base.data(), two.data()), 0);
  EXPECT_TRUE(ed25519_point_decodes(mixed));
  EXPECT_FALSE(ed25519_point_has_small_order(mixed));
  // Libsodium's refusal proves that the sum really left the subgroup, so the expectations above
  // test what they claim to.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
}

TEST(Ed25519Point, AgreesWithLibsodiumOnRealKeysAndRandomBytes) {
  const auto two = unhex_array<kPublicKeySize>(kOrderTwo);
  for (int i = 0; i < 200; ++i) {
    const Ed25519PublicKey real = generate_ed25519_keypair().public_key;
    EXPECT_TRUE(ed25519_point_decodes(real));
    EXPECT_FALSE(ed25519_point_has_small_order(real));
    // Outside the subgroup, where the exact decoding does the work.
    Ed25519PublicKey mixed;
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), real.data(), two.data()), 0);
    EXPECT_TRUE(ed25519_point_decodes(mixed));
    EXPECT_FALSE(ed25519_point_has_small_order(mixed));
    // The curve equation holds x only squared, so flipping the sign bit of a point with nonzero x
    // gives another point.
    mixed[31] ^= 0x80;  // its negation
    EXPECT_TRUE(ed25519_point_decodes(mixed));
    // The comparison runs one way only: noise may decode here and still be refused by libsodium
    // for lying outside the subgroup.
    const auto noise = random_array<kPublicKeySize>();
    // Anything libsodium calls a valid point must decode here too.
    if (crypto_core_ed25519_is_valid_point(noise.data()) == 1) EXPECT_TRUE(ed25519_point_decodes(noise));
  }
}

}  // namespace
}  // namespace qv::crypto
