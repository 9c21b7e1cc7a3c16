/*
 * Checks HKDF and HMAC with SHA-256 against published vectors, then HKDF's behaviour on missing
 * salts, long info and short outputs. In the vector test the PRK is compared before it is fed to
 * expand, so a failure shows which step went wrong. Results are compared as lower-case hexadecimal
 * text or as whole secrets.
 */
#include "core/domain/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hmac.h"
#include "core/domain/crypto/test_bytes_internal.h"

namespace qv::crypto {
namespace {

using qv::crypto::testing::unhex;

// The range is half open: 0x00 to 0x50 gives the 80 bytes 0x00 to 0x4f. The counter is an int so
// that an end of 0x100 can be reached; a byte would wrap to 0 first.
Bytes range_bytes(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char* name;
    Bytes ikm;
    // Optional, so that a case can tell "no salt" apart from an empty one.
    std::optional<Bytes> salt;
    Bytes info;
    std::string_view prk;
    std::string_view okm;
  };
  const Case cases[] = {
      {"basic", Bytes(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275"
       "600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", Bytes(22, 0x0b), std::nullopt, {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view borrows the salt held in the case, which outlives the call.
    const SecretBytes prk = hkdf_sha256_extract(c.salt ? std::optional<ByteView>(*c.salt) : std::nullopt, c.ikm);
    EXPECT_EQ(hex_lower(prk.view()), c.prk);
    // The expected text sets the length to ask for: 84 digits in the basic case are 42 bytes, one
    // full 32-byte block and 10 bytes of the second.
    const SecretBytes okm = hkdf_sha256_expand(prk.key(), c.info, c.okm.size() / 2);
    EXPECT_EQ(hex_lower(okm.view()), c.okm);
    // The 32-byte form is the first block of the same output stream.
    EXPECT_EQ(hex_lower(hkdf_expand_32(prk.key(), c.info).view()), c.okm.substr(0, 64));
  }
}

TEST(Hkdf, MissingOrEmptySaltIsThirtyTwoZeroBytes) {
  const Bytes ikm = unhex("00112233445566778899aabbccddeeff");
  const Bytes zeros(32, 0);
  const SecretBytes with_zeros = hkdf_sha256_extract(ByteView(zeros), ikm);
  EXPECT_EQ(hkdf_sha256_extract(std::nullopt, ikm), with_zeros);
  EXPECT_EQ(hkdf_sha256_extract(ByteView{}, ikm), with_zeros);
  // Empty key material is accepted too and still gives a full-size PRK.
  EXPECT_EQ(hkdf_sha256_extract(std::nullopt, {}).size(), 32u);
}

// The derivation labels of later code are long texts; none may hit a
// library-side limit on the info length.
TEST(Hkdf, ExpandTakesLongInfoAndShortOutputs) {
  const SecretBytes prk = hkdf_sha256_extract(std::nullopt, as_bytes("key material"));
  // 4096 bytes is far longer than any of the label texts themselves.
  const Bytes info(4096, 0x61);
  EXPECT_EQ(hkdf_expand_32(prk.key(), info).size(), 32u);
  // The requested length does not enter the derivation, it only cuts the stream: 8 bytes must
  // equal the first 16 hex digits of the 32-byte output.
  const SecretBytes eight = hkdf_sha256_expand(prk.key(), as_bytes("token"), 8);
  EXPECT_EQ(hex_lower(eight.view()), hex_lower(hkdf_expand_32(prk.key(), as_bytes("token")).view()).substr(0, 16));
}

TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    std::string data;
    std::string_view tag;
  };
  // The keys fall on both sides of SHA-256's 64-byte block: those of 20 and 4 bytes are padded
  // with zeros, the one of 131 bytes is too long for that.
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, as_bytes(c.data))), c.tag);
  }
}

}  // namespace
}  // namespace qv::crypto
