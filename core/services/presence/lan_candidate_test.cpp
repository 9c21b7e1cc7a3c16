/*
 * Checks sealing and opening of LAN candidates against each other and against records built by
 * hand. The round trip goes through the public sealing call, while the field checks encrypt bent
 * records with the real key and label, so that they pass authentication and reach the check under
 * test. Times are passed in as plain numbers, which lets the edges of the freshness window and of
 * the log's quiet spell be hit to the millisecond.
 */
#include "core/services/presence/lan_candidate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/base64.h"
#include "core/services/offers/offer_labels.h"

namespace qv::presence {
namespace lan_candidate_test {

constexpr std::uint64_t kNow = 1'700'000'000'000;
// Ends in 0f so that the id's last byte differs from the rest and holds both a digit and a letter.
const std::string kDevice = std::string(62, 'a') + "0f";
const std::string kOtherDevice(64, 'b');

crypto::SecretBytes seed_of(std::uint8_t fill) {
  crypto::ByteArray<32> s;
  s.fill(fill);
  return crypto::SecretBytes::copy_of(s);
}

// A failed decode is recorded and yields empty bytes, so the test carries on without dereferencing
// an error.
crypto::Bytes unbase64(const std::string& text) {
  auto b = crypto::base64_decode(text);
  EXPECT_TRUE(b);
  return b ? *b : crypto::Bytes{};
}

// A record written by hand, so each field of the layout can be bent.
crypto::Bytes record(std::uint64_t made_ms, std::uint8_t family = 4) {
  // The zero fill supplies the padding after the four address bytes, making the default record a
  // valid one for 192.168.1.20.
  crypto::Bytes r(kLanCandidateRecordSize, 0);
  r[0] = 2;
  auto id = parse_device_id(kDevice);
  std::copy(id->begin(), id->end(), r.begin() + 1);
  for (int i = 0; i < 8; ++i) r[33 + i] = static_cast<std::uint8_t>(made_ms >> (8 * (7 - i)));
  r[41] = family;
  r[42] = 192;
  r[43] = 168;
  r[44] = 1;
  r[45] = 20;
  return r;
}

// Takes a plaintext of any length and content, unlike seal_lan_candidate. The output keeps the
// same layout, nonce first and then ciphertext with tag, so a 58-byte record becomes 12 + 58 + 16
// = 86 bytes.
crypto::Bytes seal_raw(const crypto::SecretBytes& seed, const crypto::Bytes& plain) {
  const crypto::AeadNonce nonce{7};
  const std::string_view l = offers::labels::kLanCandidate;
  const crypto::SecretBytes key = lan_candidate_key(seed.key());
  crypto::Bytes out(nonce.begin(), nonce.end());
  const crypto::Bytes ct = crypto::aead_seal(key.key(), nonce, plain, {reinterpret_cast<const std::uint8_t*>(l.data()), l.size()});
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

TEST(LanCandidate, OpensOnTheSameAccountOnly) {
  const auto seed = seed_of(1);
  auto text = seal_lan_candidate(seed.key(), kDevice, {10, 0, 0, 7}, kNow);
  ASSERT_TRUE(text);
  // 86 bytes make 29 groups of three, the last one padded, and 29 x 4 = 116 characters.
  EXPECT_EQ(text->size(), 116u);
  const crypto::Bytes sealed = unbase64(*text);
  auto opened = open_lan_candidate(seed.key(), kDevice, sealed, kNow + 5);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, (OpenedLanCandidate{"10.0.0.7", kNow}));
  // The device id and time are still good here, so only the key derived from the other seed can
  // cause the refusal.
  auto foreign = open_lan_candidate(seed_of(2).key(), kDevice, sealed, kNow);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), QvError(ErrorKind::CertInvalid, "lan candidate: AEAD open failed"));
}

// Seed, device, address and time are equal, which leaves the random nonce as the only source of a
// difference.
TEST(LanCandidate, TwoSealsOfOneRecordDiffer) {
  const auto seed = seed_of(1);
  EXPECT_NE(*seal_lan_candidate(seed.key(), kDevice, {10, 0, 0, 7}, kNow),
            *seal_lan_candidate(seed.key(), kDevice, {10, 0, 0, 7}, kNow));
}

TEST(LanCandidate, OpeningChecksEveryField) {
  const auto seed = seed_of(1);
  crypto::Bytes padded = record(kNow);
  // The last byte of the address field, well past the four an IPv4 address uses.
  padded[57] = 1;
  crypto::Bytes version = record(kNow);
  version[0] = 3;
  crypto::Bytes v6 = record(kNow, 6);
  // Clears the IPv4 bytes the helper wrote before setting fe80::1, whose final 1 sits in byte 57,
  // the place that counts as padding for family 4.
  std::fill(v6.begin() + 42, v6.end(), 0);
  v6[42] = 0xfe;
  v6[43] = 0x80;
  v6[57] = 1;
  // Each row bends one thing. The 57-byte record seals to 57 + 28 = 85 bytes, so it is refused for
  // its sealed size before any decryption, just like the blob of 85 zeros.
  struct Case {
    const char* name;
    crypto::Bytes sealed;
    std::string device;
    std::uint64_t now;
    std::string want;  // the address, or the refusal's reason
  } cases[] = {
      {"fresh, 120000 ms behind", seal_raw(seed, record(kNow - 120'000)), kDevice, kNow, "192.168.1.20"},
      {"fresh, 120000 ms ahead", seal_raw(seed, record(kNow + 120'000)), kDevice, kNow, "192.168.1.20"},
      {"stale by 120001 ms", seal_raw(seed, record(kNow - 120'001)), kDevice, kNow,
       "timestamp outside the freshness window"},
      {"ahead by 120001 ms", seal_raw(seed, record(kNow + 120'001)), kDevice, kNow,
       "timestamp outside the freshness window"},
      {"ipv6", seal_raw(seed, v6), kDevice, kNow, "fe80::1"},
      {"ipv4 padding", seal_raw(seed, padded), kDevice, kNow, "non-canonical padding"},
      {"version", seal_raw(seed, version), kDevice, kNow, "unsupported version 3"},
      {"family", seal_raw(seed, record(kNow, 5)), kDevice, kNow, "unknown family 5"},
      {"another device's record", seal_raw(seed, record(kNow)), kOtherDevice, kNow,
       "sender device id does not match the relayed key"},
      {"short record", seal_raw(seed, crypto::Bytes(57, 2)), kDevice, kNow, "sealed blob is 85 bytes"},
      {"short blob", crypto::Bytes(85, 0), kDevice, kNow, "sealed blob is 85 bytes"},
      {"upper-case id", seal_raw(seed, record(kNow)), std::string(64, 'A'), kNow,
       "device id is not 64 lowercase hex chars"},
      {"short id", seal_raw(seed, record(kNow)), std::string(63, 'a'), kNow, "device id is not 64 lowercase hex chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_lan_candidate(seed.key(), c.device, c.sealed, c.now);
    // Every refusal reason in the table contains a space and no address does, so the space tells
    // which outcome the row expects.
    if (c.want.find(' ') == std::string::npos) {
      EXPECT_EQ(opened ? opened->address : "refused: " + opened.error().text, c.want);
    } else {
      // The prefix makes a wrongly opened candidate differ from the expected text and names its
      // address in the failure.
      EXPECT_EQ(opened ? "opened: " + opened->address : opened.error().text, "lan candidate: " + c.want);
      if (!opened) EXPECT_EQ(opened.error().kind, ErrorKind::CertInvalid);
    }
  }
}

TEST(LanCandidateDropLog, LogsADeviceOncePerQuietSpellAndAFullLogEveryTime) {
  LanCandidateDropLog log;
  EXPECT_TRUE(log.should_log("d0", 0));
  EXPECT_FALSE(log.should_log("d0", LanCandidateDropLog::kQuietMs - 1));
  EXPECT_TRUE(log.should_log("d0", LanCandidateDropLog::kQuietMs));
  // The quiet spell restarted at 300000, when the device was logged again, not at 0.
  EXPECT_FALSE(log.should_log("d0", LanCandidateDropLog::kQuietMs + 1));

  LanCandidateDropLog full;
  for (std::size_t i = 0; i < LanCandidateDropLog::kCap; ++i) EXPECT_TRUE(full.should_log("d" + std::to_string(i), 10));
  EXPECT_TRUE(full.should_log("late", 20));
  EXPECT_TRUE(full.should_log("late", 21));  // not recorded: the log is full
  EXPECT_FALSE(full.should_log("d0", 21));
  // Once the first entries age out there is room again.
  EXPECT_TRUE(full.should_log("late", 10 + LanCandidateDropLog::kQuietMs));
  // At 300010 all 64 entries from time 10 reached the quiet time and were swept, so that call
  // recorded the device and this one, 1 ms later, is suppressed.
  EXPECT_FALSE(full.should_log("late", 11 + LanCandidateDropLog::kQuietMs));
}

}  // namespace lan_candidate_test
}  // namespace qv::presence
