/*
 * Pins the exact text of written pairing codes, what the reader tolerates, and the wording of its
 * errors. Most cases extend one minimal valid code built from the shared fixtures, so a failure
 * points at the part that was added. The last tests run open_pairing_code against a starter that
 * records its calls, which shows when a pairing is started and with which id.
 */
#include "core/domain/crypto/nearby/pairing_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/domain/crypto/nearby/nearby_code_test_fixtures_internal.h"
#include "core/domain/crypto/nearby/open_pairing_code.h"

namespace qv::nearby {
namespace detail_pairing_code_test {

using namespace qv::nearby::testing;

// The three required fields in writer order, without a leading "&", so cases can put segments
// before or after them.
const std::string kFields = "dk=" + std::string(kDeviceKeyText) + "&fp=" + std::string(kFingerprintText) +
                            "&n=" + std::string(kNonceText);
const std::string kMinimal = "qv-nearby://v1/pair?" + kFields;

TEST(PairingCode, WritesAllSixKeysInOrder) {
  // Empty texts still produce "a=", "nm=" and "ty=". The apostrophe, the space and the colon of
  // the port must come out as %27, %20 and %3A.
  EXPECT_EQ(write_pairing_code(kDeviceKey, kFingerprint, kNonce, "", "Anna's Mac", "laptop"),
            kMinimal + "&a=&nm=Anna%27s%20Mac&ty=laptop");
  EXPECT_EQ(write_pairing_code(kDeviceKey, kFingerprint, kNonce, "10.0.0.2:53318", "", ""),
            kMinimal + "&a=10.0.0.2%3A53318&nm=&ty=");
}

TEST(PairingCode, RoundTrips) {
  // The name mixes a two-byte character, a four-byte one, a space and an "&". Left unescaped, the
  // "&" would cut the name short and leave a segment without "=", which the reader refuses.
  const std::string name = "Zo\xC3\xAB's Mac & \xF0\x9F\x92\xBB";
  auto read = read_pairing_code(write_pairing_code(kDeviceKey, kFingerprint, kNonce, "[fe80::1]:53318", name, "phone"));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, (PairingCode{"[fe80::1]:53318", name, "phone", kDeviceKey, kFingerprint, kNonce}));
}

TEST(PairingCode, ReadsLenientlyWhatItDoesNotNeed) {
  struct Case {
    const char* why;
    std::string query;
    PairingCode want;
  };
  // Each expected value starts from this one, in which the address is empty and both optional
  // texts are absent. In the cases, {} means absent and "" means present but empty.
  const PairingCode bare{"", std::nullopt, std::nullopt, kDeviceKey, kFingerprint, kNonce};
  auto with = [&](std::string address, std::optional<std::string> name, std::optional<std::string> type) {
    PairingCode c = bare;
    c.address = std::move(address);
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
  };
  // The "+" case guards against form decoding, which would turn it into a space. For "ty=x=y" the
  // split is at the first "=", so the value is "x=y".
  const Case cases[] = {
      {"only the required keys", kFields, bare},
      {"unknown key and empty segments", "&&zz=1&" + kFields + "&&", bare},
      {"a key given twice keeps the last", "a=first&" + kFields + "&a=second", with("second", {}, {})},
      {"empty texts are present", kFields + "&nm=&ty=", with("", "", "")},
      {"percent escapes", kFields + "&nm=Anna%27s%20Mac", with("", "Anna's Mac", {})},
      {"a trailing percent stays", kFields + "&nm=100%", with("", "100%", {})},
      {"a plus stays", kFields + "&nm=a+b", with("", "a+b", {})},
      {"value keeps later equals signs", kFields + "&ty=x=y", with("", {}, "x=y")},
      {"keys are case-sensitive", kFields + "&NM=x", bare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto read = read_pairing_code("qv-nearby://v1/pair?" + c.query);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, c.want);
  }
}

TEST(PairingCode, RefusesWithExactTexts) {
  struct Case {
    std::string code;
    std::string_view text;
  };
  const std::string p = "qv-nearby://v1/pair?";
  const std::string dk = "dk=" + std::string(kDeviceKeyText);
  const std::string fp = "&fp=" + std::string(kFingerprintText);
  const std::string n = "&n=" + std::string(kNonceText);
  // Where a code has several problems, the expected text also fixes the order of the checks:
  // "nm=x&dk" reports the malformed segment, not the missing dk. The nonce ending in "x" has the
  // right length, but 22 characters carry 132 bits for 16 bytes, and the 4 spare bits must be
  // zero. Appending "AA" to 43 characters gives 45, a length no base64 text can have.
  const Case cases[] = {
      {"", "not a qv-nearby://v1/pair? URI"},
      {"qv-nearby://v1/pair", "not a qv-nearby://v1/pair? URI"},
      {"qv-nearby://v1/quick?" + kFields, "not a qv-nearby://v1/pair? URI"},
      {"QV-NEARBY://v1/pair?" + kFields, "not a qv-nearby://v1/pair? URI"},
      {p, "missing dk field"},
      {p + kFields + "&flag", "malformed query segment: flag"},
      {p + "nm=x&dk", "malformed query segment: dk"},
      {p + fp + n, "missing dk field"},
      {p + dk + n, "missing fp field"},
      {p + dk + fp, "missing n field"},
      {p + "dk=" + std::string(kThirtyOneBytesText) + fp + n, "dk: expected 32 bytes, got 31"},
      {p + dk + "=" + fp + n, "dk: invalid base64url (invalid padding)"},
      {p + dk + "&fp=" + std::string(kDeviceKeyText) + "AA" + n, "fp: invalid base64url (invalid length)"},
      {p + dk + fp + "&n=" + std::string(kDeviceKeyText), "n: expected 16 bytes, got 32"},
      {p + dk + fp + "&n=-_v7-_v7-_v7-_v7-_v7-x", "n: invalid base64url (non-zero trailing bits)"},
      {p + dk + fp + "&n=-_v7-_v7+_v7-_v7-_v7-w", "n: invalid base64url (invalid character at offset 8)"},
      {p + "dk=" + fp + n, "dk: expected 32 bytes, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto read = read_pairing_code(c.code);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::Protocol);
    EXPECT_EQ(read.error().text, c.text);
  }
}

TEST(PairingCode, OutsideInputIsCappedAt1024Bytes) {
  // The limit is inclusive: 1024 bytes still read and 1025 do not. The padding sits in an unknown
  // key, so length is the only difference between the two.
  EXPECT_TRUE(read_pairing_code(padded_to(kMinimal, 1024)));
  auto read = read_pairing_code(padded_to(kMinimal, 1025));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), QvError(ErrorKind::Protocol, "pairing code: payload is over 1024 bytes (1025)"));
  // The cap comes first: a huge text is refused without being looked at.
  EXPECT_EQ(read_pairing_code(std::string(1 << 20, '&')).error().text,
            "pairing code: payload is over 1024 bytes (1048576)");
}

TEST(PairingCode, QuotedSegmentIsMadeValidUtf8) {
  // The lone 0xFF byte must come back as U+FFFD, the three bytes EF BF BD, so the error text stays
  // valid UTF-8.
  auto read = read_pairing_code(kMinimal + "&bad\xFF");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "malformed query segment: bad\xEF\xBF\xBD");
}

// Keeps its own copy of the id, because the view passed in refers to a string that is gone once
// open_pairing_code returns. A default answer counts as success; a test sets it to make the
// starter fail.
struct RecordingStarter : PairingInitiatorStarter {
  std::vector<std::pair<PairingCode, std::string>> calls;
  Status answer;
  Status start_pairing_initiator(const PairingCode& code, std::string_view expected_device_id) override {
    calls.emplace_back(code, std::string(expected_device_id));
    return answer;
  }
};

TEST(OpenPairingCode, StartsTheInitiatorWithTheExpectedDeviceId) {
  RecordingStarter starter;
  ASSERT_TRUE(open_pairing_code(kMinimal + "&a=10.0.0.2", starter));
  ASSERT_EQ(starter.calls.size(), 1u);
  EXPECT_EQ(starter.calls[0].first.address, "10.0.0.2");
  // SHA-256 of the bytes 0x00..0x1f.
  EXPECT_EQ(starter.calls[0].second, "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
}

TEST(OpenPairingCode, ReturnsEitherSidesFailure) {
  RecordingStarter starter;
  // The query is empty, so the reader fails and the starter must not be reached.
  EXPECT_EQ(open_pairing_code("qv-nearby://v1/pair?", starter).error().text, "missing dk field");
  EXPECT_TRUE(starter.calls.empty());

  // The starter's error has to come back with kind and text unchanged. One recorded call in total
  // confirms that the unreadable code before it started nothing.
  starter.answer = fail(ErrorKind::Transport, "peer unreachable");
  EXPECT_EQ(open_pairing_code(kMinimal, starter).error(), QvError(ErrorKind::Transport, "peer unreachable"));
  EXPECT_EQ(starter.calls.size(), 1u);
}

}  // namespace detail_pairing_code_test
}  // namespace qv::nearby
