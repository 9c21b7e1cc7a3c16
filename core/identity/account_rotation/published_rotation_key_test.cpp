/*
 * Checks the published text in both directions: a signed key must survive encoding and parsing and
 * verify under its signer alone, and malformed texts must fail with an exact error. Keys are
 * freshly generated in the first test, while the second uses fixed filler bytes because parsing
 * looks at form only.
 */
#include "core/identity/account_rotation/published_rotation_key.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/x25519.h"

namespace qv::identity {
namespace {

TEST(PublishedRotationKey, RoundTripsAndVerifiesOnlyUnderTheSigningDevice) {
  const auto device = crypto::generate_ed25519_keypair();
  const auto other = crypto::generate_ed25519_keypair();
  const auto kex = crypto::generate_x25519_keypair();
  const auto published = sign_rotation_key(kex.public_key, device.seed.key());

  auto parsed = parse_published_rotation_key(encode_published_rotation_key(published));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, published);
  EXPECT_TRUE(rotation_key_verifies(*parsed, device.public_key));
  EXPECT_FALSE(rotation_key_verifies(*parsed, other.public_key));
  // Keeps the valid signature but puts another key beside it, which shows that the signature
  // covers the key itself.
  PublishedRotationKey swapped = *parsed;
  swapped.key = crypto::generate_x25519_keypair().public_key;
  EXPECT_FALSE(rotation_key_verifies(swapped, device.public_key));
  EXPECT_EQ(rotation_key_field_name("ab"), "x25519.ab");
}

TEST(PublishedRotationKey, RefusesAnyOtherForm) {
  const std::string key = crypto::base64_encode(crypto::Bytes(32, 7));
  const std::string sig = crypto::base64_encode(crypto::Bytes(64, 9));
  // The wording shows which check fires first. An empty key part decodes to 0 bytes, so it fails
  // on length and not as bad base64. A second dot stays in the signature part and makes that part
  // invalid.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {key, "published rotation key: no signature"},
      {crypto::base64_encode(crypto::Bytes(31, 7)) + "." + sig, "published rotation key: key must be 32 bytes, got 31"},
      {key + "." + crypto::base64_encode(crypto::Bytes(63, 9)),
       "published rotation key: signature must be 64 bytes, got 63"},
      {key + ".%%", "published rotation key: signature is not base64"},
      {"." + sig, "published rotation key: key must be 32 bytes, got 0"},
      {key + "." + sig + ".", "published rotation key: signature is not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_published_rotation_key(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), QvError(ErrorKind::Protocol, c.want));
  }
}

}  // namespace
}  // namespace qv::identity
