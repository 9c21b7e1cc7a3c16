/*
 * Checks that argon2id_derive_32 gives a repeatable 32-byte key which changes with salt, password
 * and pass count, and that a zero cost parameter yields an error, not a key.
 */
#include "core/domain/crypto/argon2id.h"

#include <gtest/gtest.h>

namespace qv::crypto {
namespace {

TEST(Argon2id, SameInputsSameKeyAndEachInputMatters) {
  const ByteArray<16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ByteArray<16> other_salt = salt;
  // One flipped bit in the last byte (16 becomes 17) shows that the salt counts to its very end.
  other_salt[15] ^= 1;
  auto k = argon2id_derive_32(as_bytes("correct horse"), salt);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 32u);
  auto again = argon2id_derive_32(as_bytes("correct horse"), salt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*k, *again);
  auto by_salt = argon2id_derive_32(as_bytes("correct horse"), other_salt);
  auto by_password = argon2id_derive_32(as_bytes("correct horsf"), salt);
  // Memory stays at its default, so the third pass alone accounts for the different key.
  auto by_cost = argon2id_derive_32(as_bytes("correct horse"), salt, {3, 19456});
  ASSERT_TRUE(by_salt && by_password && by_cost);
  EXPECT_FALSE(*k == *by_salt);
  EXPECT_FALSE(*k == *by_password);
  EXPECT_FALSE(*k == *by_cost);
}

TEST(Argon2id, RefusesParametersOutOfRange) {
  const ByteArray<16> salt{};
  for (const Argon2idParams p : {Argon2idParams{0, 19456}, Argon2idParams{2, 0}}) {
    auto r = argon2id_derive_32(as_bytes("pw"), salt, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QvError(ErrorKind::Internal, "parameters out of range"));
  }
}

}  // namespace
}  // namespace qv::crypto
