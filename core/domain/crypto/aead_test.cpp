#include "core/domain/crypto/aead.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/test_bytes_internal.h"

namespace qv::crypto {
namespace {

using qv::crypto::testing::unhex;
using qv::crypto::testing::unhex_array;

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  ByteArray<32> key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  AeadNonce nonce = unhex_array<12>("070000004041424344454647");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  std::string sealed_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
      "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de5"
      "76d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST(Aead, Rfc8439SealAndOpen) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, as_bytes(v.plaintext), v.aad);
  EXPECT_EQ(hex_lower(sealed), v.sealed_hex);
  auto opened = aead_open(v.key, v.nonce, sealed, v.aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), v.plaintext);
  auto secret = aead_open_secret(v.key, v.nonce, sealed, v.aad);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(equal_ct(secret->view(), as_bytes(v.plaintext)));
}

TEST(Aead, EmptyPlaintextIsTheTagAlone) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, {}, v.aad);
  ASSERT_EQ(sealed.size(), kTagSize);
  auto opened = aead_open(v.key, v.nonce, sealed, v.aad);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  EXPECT_TRUE(aead_open_secret(v.key, v.nonce, sealed, v.aad).has_value());
}

// Any change to what the tag covers, and any input too short to hold a tag,
// fails the same way with no further detail.
TEST(Aead, OpenRefusesEveryAlteration) {
  const Rfc8439 v;
  const Bytes sealed = aead_seal(v.key, v.nonce, as_bytes(v.plaintext), v.aad);
  struct Case {
    const char* name;
    ByteArray<32> key;
    AeadNonce nonce;
    Bytes sealed;
    Bytes aad;
  };
  auto flip = [](auto c, std::size_t i) {
    c[i] ^= 0x01;
    return c;
  };
  const Case cases[] = {
      {"aad bit", v.key, v.nonce, sealed, flip(v.aad, 3)},
      {"aad missing", v.key, v.nonce, sealed, {}},
      {"ciphertext bit", v.key, v.nonce, flip(sealed, 0), v.aad},
      {"tag bit", v.key, v.nonce, flip(sealed, sealed.size() - 1), v.aad},
      {"nonce bit", v.key, flip(v.nonce, 11), sealed, v.aad},
      {"key bit", flip(v.key, 31), v.nonce, sealed, v.aad},
      {"truncated", v.key, v.nonce, Bytes(sealed.begin(), sealed.end() - 1), v.aad},
      {"shorter than a tag", v.key, v.nonce, Bytes(sealed.begin(), sealed.begin() + 15), v.aad},
      {"empty", v.key, v.nonce, {}, v.aad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = aead_open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QvError(ErrorKind::VerificationFailed, "AEAD open failed"));
    EXPECT_FALSE(aead_open_raw(c.key, c.nonce, c.sealed, c.aad));
    EXPECT_FALSE(aead_open_secret(c.key, c.nonce, c.sealed, c.aad));
  }
}

}  // namespace
}  // namespace qv::crypto
