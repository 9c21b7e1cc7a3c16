/*
 * Pins the id format to a known digest and checks that an id derived from a key equals the same id
 * read from upper-case text. It also fixes the exact error texts of from_text.
 */
#include "core/identity/key_id.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"

namespace qv::identity {
namespace {

TEST(KeyId, IsLowerHexSha256OfTheKey) {
  const crypto::Ed25519PublicKey zero{};
  // SHA-256 of 32 zero bytes.
  const std::string want = "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925";
  // The free function and both id types must agree, since they share one derivation.
  EXPECT_EQ(key_id_hex(zero), want);
  EXPECT_EQ(AccountId::of_key(zero).text(), want);
  EXPECT_EQ(DeviceId::of_key(zero).text(), want);
}

TEST(KeyId, TextsEnterInLowerCase) {
  const std::string lower = "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925";
  const std::string upper = "66687AADF862BD776C8FC18B8E9F8E20089714856EE233B3902A591D0D5F2925";
  EXPECT_EQ(normalize_id_text(upper), lower);
  auto a = AccountId::from_text(upper);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->text(), lower);
  EXPECT_EQ(*a, AccountId::of_key(crypto::Ed25519PublicKey{}));

  struct Case {
    std::string text;
    std::string error;
  };
  // Dropping a digit fails the length check; replacing the first digit with "x" keeps 64
  // characters, so the digit check is reached.
  const Case cases[] = {
      {lower.substr(1), "account_id must be 64 hex chars, got 63"},
      {"x" + lower.substr(1), "account_id is not valid hex"},
  };
  for (const auto& c : cases) {
    auto r = AccountId::from_text(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, c.error));
  }
  // Shows that the message takes its name from the tag of the id type.
  EXPECT_EQ(DeviceId::from_text("").error().text, "device_id must be 64 hex chars, got 0");
}

}  // namespace
}  // namespace qv::identity
