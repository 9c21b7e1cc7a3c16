/*
 * These tests pin down how SecretBytes compares, moves, clones, prints and fails, along with the
 * free helpers it is built on. Fixed byte patterns cover the length and content edges, and random
 * secrets cover ownership. The last test turns to the random source itself.
 */
#include "core/domain/crypto/secret_bytes.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/domain/crypto/random.h"

namespace qv::crypto {
namespace {

TEST(SecretBytes, ComparesByContentAndLength) {
  const Bytes a{1, 2, 3, 4};
  const SecretBytes s = SecretBytes::copy_of(a);
  EXPECT_EQ(s, SecretBytes::copy_of(a));
  EXPECT_FALSE(s == SecretBytes::copy_of(Bytes{1, 2, 3, 5}));
  EXPECT_FALSE(s == SecretBytes::copy_of(Bytes{1, 2, 3}));
  EXPECT_EQ(SecretBytes(), SecretBytes(0));
  EXPECT_TRUE(equal_ct(Bytes{}, Bytes{}));
  // The lengths 1 and 0 differ, so the answer is false although the only byte is zero.
  EXPECT_FALSE(equal_ct(Bytes{0}, Bytes{}));
}

TEST(SecretBytes, ZeroTest) {
  EXPECT_TRUE(SecretBytes(32).is_zero());
  EXPECT_TRUE(SecretBytes().is_zero());
  Bytes b(32, 0);
  // A single bit in the last byte is set, which a scan that stopped early would miss.
  b[31] = 0x80;
  EXPECT_FALSE(SecretBytes::copy_of(b).is_zero());
  EXPECT_FALSE(is_zero_ct(b));
  secure_zero(b);
  EXPECT_TRUE(is_zero_ct(b));
}

TEST(SecretBytes, MoveLeavesSourceEmptyAndCloneIsIndependent) {
  SecretBytes a = random_secret(32);
  SecretBytes copy = a.clone();
  EXPECT_EQ(a, copy);
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
  EXPECT_EQ(b, copy);
  // XOR with 0xff changes the byte whatever its random value was, so the inequality below is
  // certain.
  copy.mutable_view()[0] ^= 0xff;
  EXPECT_FALSE(b == copy);
  b = SecretBytes(4);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_TRUE(b.is_zero());
}

TEST(SecretBytes, PrintsOnlyItsLength) {
  const SecretBytes s = SecretBytes::copy_of(Bytes{0xde, 0xad, 0xbe, 0xef});
  std::ostringstream os;
  PrintTo(s, &os);
  EXPECT_EQ(os.str(), "SecretBytes(4 bytes)");
  EXPECT_EQ(::testing::PrintToString(s), "SecretBytes(4 bytes)");
}

TEST(SecretBytes, WrongFixedSizeIsFatal) {
  // One byte short of the 32 that key() asks for, so fixed() must end the process.
  const SecretBytes s(31);
  EXPECT_DEATH((void)s.key(), "secret of unexpected size");
}

TEST(Random, DrawsFreshBytes) {
  // 32 random bytes repeating, or coming out all zero, means the source is broken.
  const SecretBytes a = random_secret(32), b = random_secret(32);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.is_zero());
  EXPECT_EQ(recovery_entropy().size(), kRecoveryEntropySize);
  EXPECT_NE(random_array<16>(), random_array<16>());
}

}  // namespace
}  // namespace qv::crypto
