/*
 * Checks the Base64 encoders and strict decoders against fixed texts, and the hex codec beside
 * them. The same texts go through several decoders, so the allocating, in-place and fixed-size
 * paths are held to one answer. Refusals are compared by kind and message, so rewording a
 * decoder's error fails these tests.
 */
#include "core/domain/crypto/base64.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/test_bytes_internal.h"

namespace qv::crypto {
namespace {

using qv::crypto::testing::unhex;

// One byte string with both its texts. For fb ff the six-bit digits are 62, 63 and 60, hence
// "+/8=" in the standard form and "-_8" in the URL-safe one, which drops the padding.
struct Good {
  std::string_view bytes_hex, standard, url;
};

// RFC 4648 section 10, plus bytes that reach the two alphabet-specific digits.
const Good kGood[] = {
    {"", "", ""},
    {"66", "Zg==", "Zg"},
    {"666f", "Zm8=", "Zm8"},
    {"666f6f", "Zm9v", "Zm9v"},
    {"666f6f62", "Zm9vYg==", "Zm9vYg"},
    {"666f6f6261", "Zm9vYmE=", "Zm9vYmE"},
    {"666f6f626172", "Zm9vYmFy", "Zm9vYmFy"},
    {"fbff", "+/8=", "-_8"},
    {"fbffbf", "+/+/", "-_-_"},
};

TEST(Base64, EncodesAndDecodesBothForms) {
  for (const auto& g : kGood) {
    SCOPED_TRACE(g.standard);
    const Bytes bytes = unhex(g.bytes_hex);
    EXPECT_EQ(base64_encode(bytes), g.standard);
    EXPECT_EQ(base64url_encode(bytes), g.url);
    auto s = base64_decode(g.standard);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(*s, bytes);
    auto u = base64url_decode(g.url);
    ASSERT_TRUE(u) << u.error().text;
    EXPECT_EQ(*u, bytes);
    // The in-place decoder writes over its input, so it gets a copy of its own, which must outlive
    // the span it returns.
    std::string text(g.url);
    auto in_place = base64url_decode_in_place(text);
    ASSERT_TRUE(in_place) << in_place.error().text;
    EXPECT_EQ(Bytes(in_place->begin(), in_place->end()), bytes);
  }
}

// Decoding over the text itself must never overwrite a digit before it is read.
TEST(Base64, InPlaceDecodeGivesEveryLengthBack) {
  // Consecutive lengths reach each remainder modulo 3, so both the four-digit loop and the two-
  // and three-digit tails run over shared storage.
  for (std::size_t n = 0; n < 300; ++n) {
    Bytes bytes(n);
    // 151 is odd, so the values do not repeat within 256 bytes and a digit overwritten too early
    // shows up as a wrong byte.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + n);
    std::string text = base64url_encode(bytes);
    auto back = base64url_decode_in_place(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(Bytes(back->begin(), back->end()), bytes) << n;
  }
}

TEST(Base64, StandardDecoderRefusesNonCanonicalText) {
  struct Bad {
    std::string_view text, why;
  };
  // The reason depends on the order of checks: total length, then at most two "=" stripped from
  // the end, then characters, then trailing bits. "====" is thus cut to "==", whose first
  // character is refused as padding. In "Zh==" the "h" is 33 (100001), and its low four bits,
  // 0001, belong to no byte.
  const Bad cases[] = {
      {"Zg", "invalid length"},                  // padding missing
      {"Zg=", "invalid length"},                 // padding short
      {"Zm9vY", "invalid length"},
      {"Zh==", "non-zero trailing bits"},        // "f" with a stray low bit
      {"Zm9=", "non-zero trailing bits"},
      {"Z===", "invalid padding"},               // a group of one digit
      {"====", "invalid padding"},
      {"Zg==Zg==", "invalid padding"},           // padding inside
      {"Zm9vYg==\n", "invalid length"},
      {"Zm9v\nYg=", "invalid character at offset 4"},
      {"Zm 9", "invalid character at offset 2"},
      {"-_8=", "invalid character at offset 0"},  // URL-safe alphabet
      {"Zm9v====", "invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, std::string(c.why)));
  }
}

// The fixed-size decoder takes what base64_decode takes, and only at its length.
TEST(Base64, ExactDecoderAgreesWithTheStandardDecoder) {
  // The last text holds 32 bytes, so sizes up to 33 try it one short, exact and one over. The
  // empty text succeeds only for size 0.
  for (std::string_view text : {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYmFy", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==",
                                "Zm 9", "-_8=", "Zm9v====", "Zg", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}) {
    const auto whole = base64_decode(text);
    for (std::size_t n = 0; n <= 33; ++n) {
      SCOPED_TRACE(std::string(text) + " into " + std::to_string(n));
      // None of these texts decodes to a 0xEE byte, so one left unwritten after a success fails
      // the comparison.
      Bytes out(n, 0xEE);
      const bool taken = base64_decode_exact(text, out);
      ASSERT_EQ(taken, whole && whole->size() == n);
      if (taken) EXPECT_EQ(out, *whole);
    }
  }
}

TEST(Base64, UrlDecoderRefusesPaddingAndForeignDigits) {
  struct Bad {
    std::string_view text, why;
  };
  // No padding is stripped here, so "=" reaches the digit loop and gets its own message. In
  // "Zm9vY+9vYmFy" the second group stops the fast loop at offset 4, and the slow loop then names
  // offset 5.
  const Bad cases[] = {
      {"Zg==", "invalid padding"},
      {"Zm8=", "invalid padding"},
      {"Z", "invalid length"},
      {"Zm9vY", "invalid length"},
      {"Zh", "non-zero trailing bits"},
      {"Zm9", "non-zero trailing bits"},
      {"+/8", "invalid character at offset 0"},
      {"Zm9v Yg", "invalid character at offset 4"},
      {"Zm9vY+9vYmFy", "invalid character at offset 5"},  // inside a whole group
      {"Zm9vYmFyZm9=", "invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, std::string(c.why)));
    std::string text(c.text);
    auto in_place = base64url_decode_in_place(text);
    ASSERT_FALSE(in_place);
    EXPECT_EQ(in_place.error(), r.error());
  }
}

TEST(Hex, LowerCaseOutAndEitherCaseIn) {
  EXPECT_EQ(hex_lower(unhex("00ff10ab")), "00ff10ab");
  EXPECT_EQ(hex_lower(Bytes{}), "");
  auto upper = hex_decode("00FF10Ab");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, (Bytes{0x00, 0xff, 0x10, 0xab}));
  struct Bad {
    std::string_view text, why;
  };
  // "0x00" has an even length and starts with a valid digit, so the refusal falls on the "x" at
  // offset 1: no prefix is accepted.
  for (const Bad& c : {Bad{"abc", "odd length"}, Bad{"0g", "invalid hex digit at offset 1"},
                       Bad{" 0", "invalid hex digit at offset 0"}, Bad{"0x00", "invalid hex digit at offset 1"}}) {
    SCOPED_TRACE(c.text);
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, std::string(c.why)));
  }
}

}  // namespace
}  // namespace qv::crypto
