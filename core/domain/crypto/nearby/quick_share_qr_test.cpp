/*
 * Holds the quick-share writer and reader to exact texts, so a change in field order, escaping or
 * error wording shows up as a failed comparison. The query strings are joined from shared fixture
 * texts whose decoded values make up one expected record. Writer tests compare the output byte for
 * byte and then read it back. Reader tests run tables of hand-made codes, each either equal to the
 * expected record with named changes or refused with one full message. The last tests cover the
 * cutting of quoted input and the size cap.
 */
#include "core/domain/crypto/nearby/quick_share_qr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/domain/crypto/nearby/nearby_code_test_fixtures_internal.h"

namespace qv::nearby {
namespace detail_quick_share_qr_test {

using namespace qv::nearby::testing;

// Each field text brings its own leading "&", so any run of them can follow "quick?" directly. The
// query then starts with an empty segment, which the reader skips. These globals build on one
// another and are initialised from top to bottom, so a piece must stay above the strings that use
// it.
const std::string kEk = "&ek=" + std::string(kEphemeralKeyText);
const std::string kDk = "&dk=" + std::string(kDeviceKeyText);
const std::string kFp = "&fp=" + std::string(kFingerprintText);
const std::string kN = "&n=" + std::string(kNonceText);
const std::string kExp = "&exp=1700000000000";
const std::string kRequired = kEk + kDk + kFp + kN + kExp;
// Leaves out "m", so every test that reads this text also relies on a missing mode counting as a
// send.
const std::string kMinimal = "qv-nearby://v1/quick?" + kRequired;

// The values are given by position and must follow the member order of QuickShareQr: no addresses,
// no name, no type, then the keys, the nonce and the expiry that kExp spells out.
const QuickShareQr kBare{{}, std::nullopt, std::nullopt, kEphemeralKey, kDeviceKey, kFingerprint, kNonce,
                         1700000000000};

TEST(QuickShareQr, WritesTheFieldsInOrderAndReadsThemBack) {
  // Without extras the text must end at the expiry: an absent address, name or type leaves no
  // empty "a=", "nm=" or "ty=" behind.
  const std::string text = write_quick_share_qr(kEphemeralKey, kDeviceKey, kFingerprint, kNonce, 1700000000000);
  EXPECT_EQ(text, "qv-nearby://v1/quick?m=send" + kRequired);
  auto read = read_quick_share_qr(text);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, kBare);

  // The largest expiry, 18446744073709551615, must survive the trip through decimal text. A signed
  // or narrower number on either side would fail here.
  auto max = read_quick_share_qr(write_quick_share_qr(kEphemeralKey, kDeviceKey, kFingerprint, kNonce, UINT64_MAX));
  ASSERT_TRUE(max) << max.error().text;
  EXPECT_EQ(max->expiry, UINT64_MAX);
}

TEST(QuickShareQr, WritesAddressNameAndTypePercentEncodedAfterTheKeys) {
  // The braces fill address, name and type in that order. In the result ":" becomes %3A, the space
  // %20 and the two bytes C3 AB become %C3%AB, while "~" is unreserved and stays.
  const std::string text = write_quick_share_qr(kEphemeralKey, kDeviceKey, kFingerprint, kNonce, 1700000000000,
                                                {"192.168.1.20:53318", "Zo\xC3\xAB ~x", "desktop"});
  EXPECT_EQ(text, "qv-nearby://v1/quick?m=send" + kRequired + "&a=192.168.1.20%3A53318&nm=Zo%C3%AB%20~x&ty=desktop");
  auto read = read_quick_share_qr(text);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->addresses, std::vector<std::string>{"192.168.1.20:53318"});
  EXPECT_EQ(read->name, "Zo\xC3\xAB ~x");
  EXPECT_EQ(read->type, "desktop");
}

TEST(QuickShareQr, ReadsOptionalFieldsAndToleratesExtras) {
  struct Case {
    const char* why;
    std::string code;
    QuickShareQr want;
  };
  // Applies one change to a copy of kBare, so a case states only what differs and all other fields
  // are still compared.
  auto with = [](auto change) {
    QuickShareQr q = kBare;
    change(q);
    return q;
  };
  // The version is compared as a number, so "01" and "+1" both count as 1. In the later-values
  // case "exp" appears three times, as 5, 1700000000000 and +42, and the last gives 42. An empty
  // "a=" still takes one of the four address places, and "+" in a type is not turned into a space.
  const Case cases[] = {
      {"no mode", kMinimal, kBare},
      {"version with a leading zero", "qv-nearby://v01/quick?" + kRequired, kBare},
      {"version with a plus sign", "qv-nearby://v+1/quick?" + kRequired, kBare},
      {"unknown keys and empty segments", "qv-nearby://v1/quick?&zz=1&&m=send" + kRequired + "&", kBare},
      {"later values win", "qv-nearby://v1/quick?exp=5" + kRequired + "&exp=+42",
       with([](QuickShareQr& q) { q.expiry = 42; })},
      {"four addresses in order, decoded",
       kMinimal + "&a=10.0.0.2%3A1&a=b&nm=Anna%27s%20Mac&a=&a=%5Bfe80%3A%3A1%5D&ty=a+b",
       with([](QuickShareQr& q) {
         q.addresses = {"10.0.0.2:1", "b", "", "[fe80::1]"};
         q.name = "Anna's Mac";
         q.type = "a+b";
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The whole record is compared, so a field that a case should have left alone fails it too.
    auto read = read_quick_share_qr(c.code);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, c.want);
  }
}

TEST(QuickShareQr, RefusesWithExactTexts) {
  struct Case {
    std::string code;
    std::string text;
  };
  const std::string q = "qv-nearby://v1/quick?";
  // Stops right after the opening quote mark. Each case appends the mode as quoted and the closing
  // "`)", which for an empty mode is the closing part alone.
  const std::string other_app =
      "Quick Share code from a different app version — update both devices and try again (the code says `";
  // Many codes have several faults, and the expected text shows which is met first. The fifth
  // address is refused before the later "junk" segment, and "m=receive" alone fails on its mode,
  // not on the missing "ek". Version 257 would pass as 1 if it were cut to eight bits. The slashed
  // version is quoted up to its sixteenth character, and 18446744073709551616 is one more than 64
  // bits hold.
  const Case cases[] = {
      // Not this kind of code.
      {"", "not a qv-nearby://v1/quick? URI"},
      {"qv-nearby://", "not a qv-nearby://v1/quick? URI"},
      {"qv-nearby://v1/pair?" + kRequired, "not a qv-nearby://v1/quick? URI"},
      {"https://v1/quick?" + kRequired, "not a qv-nearby://v1/quick? URI"},
      // Versions.
      {"qv-nearby://v2/quick?" + kRequired, "unsupported quick-share QR version `v2` (this build speaks v1)"},
      {"qv-nearby://1/quick?" + kRequired, "unsupported quick-share QR version `1` (this build speaks v1)"},
      {"qv-nearby://v/quick?" + kRequired, "unsupported quick-share QR version `v` (this build speaks v1)"},
      {"qv-nearby:///quick?" + kRequired, "unsupported quick-share QR version `` (this build speaks v1)"},
      {"qv-nearby://v257/quick?" + kRequired, "unsupported quick-share QR version `v257` (this build speaks v1)"},
      {"qv-nearby://v-1/quick?" + kRequired, "unsupported quick-share QR version `v-1` (this build speaks v1)"},
      {"qv-nearby://V1/quick?" + kRequired, "unsupported quick-share QR version `V1` (this build speaks v1)"},
      {"qv-nearby://v1.0/quick?" + kRequired, "unsupported quick-share QR version `v1.0` (this build speaks v1)"},
      {"qv-nearby://v1/xx/yy/zz/ww/vv/quick?" + kRequired,
       "unsupported quick-share QR version `v1/xx/yy/zz/ww/v` (this build speaks v1)"},
      // Query.
      {kMinimal + "&oops", "quick-share QR: malformed query segment `oops`"},
      {kMinimal + "&" + std::string(40, 's'), "quick-share QR: malformed query segment `" + std::string(32, 's') + "`"},
      {q + "a=1&a=2&a=3&a=4&a=5&junk", "quick-share QR: more than 4 addresses"},
      // Mode, then the required fields in order.
      {q + "m=receive" + kRequired, other_app + "receive`)"},
      {q + "m=" + kRequired, other_app + "`)"},
      {q + "m=SEND" + kRequired, other_app + "SEND`)"},
      {q + "m=" + std::string(30, 'r') + kRequired, other_app + std::string(24, 'r') + "`)"},
      {q + "m=receive", other_app + "receive`)"},
      {q, "quick-share QR: missing `ek` field"},
      {q + "ek=AA" + kDk, "ek: expected 32 bytes, got 1"},
      {q + kEk, "quick-share QR: missing `dk` field"},
      {q + kEk + "&dk=" + std::string(kThirtyOneBytesText) + kFp + kN + kExp, "dk: expected 32 bytes, got 31"},
      {q + kEk + kDk, "quick-share QR: missing `fp` field"},
      {q + kEk + kDk + "&fp=" + std::string(kFingerprintText) + "=", "fp: invalid base64url (invalid padding)"},
      {q + kEk + kDk + kFp, "quick-share QR: missing `n` field"},
      {q + kEk + kDk + kFp + "&n=" + std::string(kDeviceKeyText), "n: expected 16 bytes, got 32"},
      {q + kEk + kDk + kFp + kN, "quick-share QR: missing `exp` field"},
      {q + kEk + kDk + kFp + kN + "&exp=", "quick-share QR: bad `exp` (no digits)"},
      {q + kEk + kDk + kFp + kN + "&exp=+", "quick-share QR: bad `exp` (no digits)"},
      {q + kEk + kDk + kFp + kN + "&exp=-1", "quick-share QR: bad `exp` (invalid digit)"},
      {q + kEk + kDk + kFp + kN + "&exp=12x", "quick-share QR: bad `exp` (invalid digit)"},
      {q + kEk + kDk + kFp + kN + "&exp=18446744073709551616", "quick-share QR: bad `exp` (number too large)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto read = read_quick_share_qr(c.code);
    // Stops this test before error() is asked of a result that holds a value.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::Protocol);
    EXPECT_EQ(read.error().text, c.text);
  }
}

TEST(QuickShareQr, QuotedInputIsCutByCharactersAndMadeValidUtf8) {
  // 30 two-byte characters: the quote holds 24 characters, 48 bytes.
  std::string mode;
  for (int i = 0; i < 30; ++i) mode += "\xC3\xA9";
  auto read = read_quick_share_qr("qv-nearby://v1/quick?m=" + mode + kRequired);
  ASSERT_FALSE(read);
  // Only the end of the message is compared. A cut at 24 bytes would leave 12 characters and fail.
  EXPECT_TRUE(read.error().text.ends_with("(the code says `" + mode.substr(0, 48) + "`)")) << read.error().text;

  // The byte FF cannot occur in UTF-8, so the quoted version must show U+FFFD (EF BF BD) in its
  // place.
  read = read_quick_share_qr("qv-nearby://v\xFF/quick?" + kRequired);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "unsupported quick-share QR version `v\xEF\xBF\xBD` (this build speaks v1)");
}

TEST(QuickShareQr, IsCappedAt1024Bytes) {
  // The cap is inclusive: 1024 bytes are read and 1025 refused. Equality with kBare also shows
  // that the padding changes no field.
  auto exact = read_quick_share_qr(padded_to(kMinimal, 1024));
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(*exact, kBare);
  auto over = read_quick_share_qr(padded_to(kMinimal, 1025));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), QvError(ErrorKind::Protocol, "quick-share QR: payload is over 1024 bytes (1025)"));
}

}  // namespace detail_quick_share_qr_test
}  // namespace qv::nearby
