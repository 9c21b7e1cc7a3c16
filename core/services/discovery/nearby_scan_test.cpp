// Advert bytes, advert validation and the scan's peer table over a manual clock.
#include "core/services/discovery/nearby_scan.h"

#include <gtest/gtest.h>

#include "core/services/discovery/nearby_advert.h"
#include "core/services/discovery/nearby_scan_error.h"

namespace qv::discovery {
namespace {

// Both values are lowercase hex of the required length but use different letters, so a replacement
// aimed at one can't hit the other.
const std::string kScanTestId(64, 'b');
const std::string kScanTestFp(64, 'c');

// A visible device's advert that passes every validation rule; the tests below break it one field
// at a time. Protocol, port and the announce and nearby flags aren't set here and come from the
// NearbyAdvert defaults.
NearbyAdvert scan_test_advert() {
  NearbyAdvert a;
  a.alias = "Desk A";
  a.device_type = "desktop";
  a.fingerprint = kScanTestFp;
  a.orv = {kScanTestId, "desktop", "10.77.0.1:53318", "linux"};
  a.identity_token = "0011223344556677";
  return a;
}

std::vector<std::uint8_t> scan_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(NearbyAdvertBytes, VisibleAndDarkForms) {
  auto visible = scan_test_advert();
  // The comparison is on the exact text, so key order counts as well as content. With no friend
  // tokens the "friendTokens" key is left out altogether.
  EXPECT_EQ(serialize_nearby_advert(visible),
            "{\"alias\":\"Desk A\",\"deviceType\":\"desktop\",\"fingerprint\":\"" + kScanTestFp +
                "\",\"protocol\":\"https\",\"port\":53317,\"announce\":true,\"nearby\":true,\"orvNearby\":{\"v\":1,"
                "\"deviceId\":\"" + kScanTestId +
                "\",\"type\":\"desktop\",\"controlAddr\":\"10.77.0.1:53318\",\"os\":\"linux\"},\"identityToken\":"
                "\"0011223344556677\"}");
  // The dark form keeps alias and type as empty strings, while the unset os and identity token
  // lose their keys.
  NearbyAdvert dark;
  dark.fingerprint = std::string(64, '0');
  dark.orv = {kScanTestId, "", "10.77.0.1:53318", std::nullopt};
  dark.friend_tokens = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"};
  EXPECT_EQ(serialize_nearby_advert(dark),
            "{\"alias\":\"\",\"deviceType\":\"\",\"fingerprint\":\"" + std::string(64, '0') +
                "\",\"protocol\":\"https\",\"port\":53317,\"announce\":true,\"nearby\":true,\"orvNearby\":{\"v\":1,"
                "\"deviceId\":\"" + kScanTestId +
                "\",\"type\":\"\",\"controlAddr\":\"10.77.0.1:53318\"},\"friendTokens\":[\"aaaaaaaaaaaaaaaa\","
                "\"bbbbbbbbbbbbbbbb\"]}");
  // What the writer produces, the scan accepts unchanged.
  auto back = validate_nearby_advert(scan_bytes(serialize_nearby_advert(visible)), "");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, visible);
}

TEST(NearbyAdvertValidation, DropsDatagramsOutsideTheRules) {
  const std::string good = serialize_nearby_advert(scan_test_advert());
  // Changes the first match only. The `from` text must occur in the good advert: otherwise find()
  // gives npos and std::string::replace throws out_of_range.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string padded = good;
  // The spaces go in before the closing brace, where JSON allows them, and bring the length to
  // exactly 4097. The value still parses, so the size limit alone can refuse it.
  padded.insert(padded.size() - 1, std::string(4097 - good.size(), ' '));
  // 130 levels of nesting, two more than the 128 allowed.
  std::string deep = std::string(130, '[') + std::string(130, ']');
  // Still hex and still 64 characters, so letter case is the only rule it breaks.
  const std::string upper(64, 'B');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"upper-case device id", replace(kScanTestId, upper)},
      {"nearby false", replace("\"nearby\":true", "\"nearby\":false")},
      {"4097 bytes", padded},
      {"accountId at the top", replace("{\"alias\"", "{\"accountId\":\"x\",\"alias\"")},
      {"nonceTs inside orvNearby", replace("{\"v\":1", "{\"v\":1,\"nonceTs\":5")},
      {"bytes after the value", good + "x"},
      {"two values", good + good},
      {"too deep", deep},
      {"not an object", "[1,2]"},
      {"missing alias", replace("\"alias\":\"Desk A\",", "")},
      {"port as text", replace("\"port\":53317", "\"port\":\"53317\"")},
      {"port too large", replace("\"port\":53317", "\"port\":70000")},
      {"negative v", replace("{\"v\":1", "{\"v\":-1")},
      {"os a number", replace("\"os\":\"linux\"", "\"os\":7")},
      {"short fingerprint", replace(kScanTestFp, "cc")},
      {"alias of 129 bytes", replace("Desk A", std::string(129, 'x'))},
      {"type of 33 bytes", replace("\"type\":\"desktop\"", "\"type\":\"" + std::string(33, 't') + "\"")},
      {"own fingerprint", good},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // This case sends the unmodified advert, so only the comparison with the device's own
    // fingerprint can refuse it.
    const std::string own = name == "own fingerprint" ? kScanTestFp : "";
    EXPECT_FALSE(validate_nearby_advert(scan_bytes(text), own));
  }
  // The advert all the text replacements start from is itself accepted, even when compared with
  // another 64-character fingerprint; the refusals above therefore come from the changes made to
  // it.
  EXPECT_TRUE(validate_nearby_advert(scan_bytes(good), std::string(64, 'd')));
  // An optional key written as null counts as absent.
  auto nulled = validate_nearby_advert(scan_bytes(replace("\"os\":\"linux\"", "\"os\":null")), "");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->orv.os);
}

// A hidden device's advert names neither its device nor its certificate:
// the scan takes it as written, but only with the dark id and tokens; an
// empty fingerprint beside a device id stays refused.
TEST(NearbyAdvertValidation, AHiddenDevicesAdvertIsTakenAsWrittenWithTheDarkIdAndTokensOnly) {
  // The fingerprint stays unset in this base and so in all three cases, which vary just the device
  // id and the tokens. The 64-byte alias is well under the 128-byte limit.
  NearbyAdvert dark;
  dark.alias = std::string(64, 'a');
  dark.orv = {std::string(kDarkNearbyDeviceId), "", "10.77.0.1:53318", std::nullopt};
  dark.friend_tokens = {"aaaaaaaaaaaaaaaa"};
  struct Case {
    const char* name;
    std::string device_id;
    std::vector<std::string> tokens;
    bool taken;
  };
  for (const Case& c : {Case{"the dark id with tokens", std::string(kDarkNearbyDeviceId), dark.friend_tokens, true},
                        Case{"the dark id without tokens", std::string(kDarkNearbyDeviceId), {}, false},
                        Case{"a device id and no fingerprint", kScanTestId, dark.friend_tokens, false}}) {
    SCOPED_TRACE(c.name);
    NearbyAdvert a = dark;
    a.orv.device_id = c.device_id;
    a.friend_tokens = c.tokens;
    auto back = validate_nearby_advert(scan_bytes(serialize_nearby_advert(a)), "");
    ASSERT_EQ(back.has_value(), c.taken);
    // Equality with the advert sent shows that validation fills in and strips nothing for a hidden
    // device.
    if (back) EXPECT_EQ(*back, a);
  }
}

TEST(NearbyAdvertValidation, TheDeviceTakesItsAddressFromTheSourceAndSanitises) {
  auto a = scan_test_advert();
  // Differs from the source address used below, so the result tells which of the two was taken.
  a.orv.control_addr = "1.2.3.4:9";
  a.orv.os = "Windows";
  // Forty well-formed tokens built from only six letters, so most are repeats. With the two
  // inserted below the list holds 42.
  for (int i = 0; i < 40; ++i) a.friend_tokens.push_back(std::string(16, static_cast<char>('a' + i % 6)));
  a.friend_tokens.insert(a.friend_tokens.begin(), "ABCDEF0123456789");  // upper case: skipped
  a.friend_tokens.insert(a.friend_tokens.begin() + 1, std::string(120, '1'));
  a.identity_token = "short";
  auto v = validate_nearby_advert(scan_bytes(serialize_nearby_advert(a)), "");
  // Validation lets the odd os, the bad tokens and the overlong list through; dropping them is
  // left to nearby_device_from.
  ASSERT_TRUE(v);
  // The source port 40000 plays no part: the address joins the source IP with the 53318 passed as
  // control port.
  auto d = nearby_device_from(*v, lan::DatagramSource{"10.77.0.1", 40000, false}, 53318);
  EXPECT_EQ(d.control_addr, "10.77.0.1:53318");
  EXPECT_FALSE(d.os);
  EXPECT_FALSE(d.identity_token);
  // The upper-case token is skipped before the cap applies, leaving 41 candidates cut to 32: the
  // 120-character one and the first 31 of the forty. With just seven distinct values among them,
  // 32 also shows that repeats are kept.
  ASSERT_EQ(d.friend_tokens.size(), 32u);
  EXPECT_EQ(d.friend_tokens[0], std::string(120, '1'));
  EXPECT_EQ(d.friend_tokens[1], std::string(16, 'a'));
  // The same advert heard from an IPv6 source gets brackets around the address, which keep its
  // colons apart from the port.
  auto v6 = nearby_device_from(*v, lan::DatagramSource{"fe80::1", 1, true}, 53318);
  EXPECT_EQ(v6.control_addr, "[fe80::1]:53318");
}

TEST(NearbyPeerTable, AppearsOncePerGenerationAndGoesStaleAt20Seconds) {
  NearbyPeerTable t;
  std::uint64_t now = 1'000;
  EXPECT_TRUE(t.record("d", 1, now));
  EXPECT_FALSE(t.record("d", 1, now + 2'000));  // silent refresh
  // This record also moves the last-heard time to 5'000, from which the ages below are counted.
  EXPECT_TRUE(t.record("d", 2, now + 4'000));   // a new start announces again
  now += 4'000;
  // The first sweep runs at 24'999, when the device is 19'999 ms old, one short of the window. It
  // also starts the 200 ms spacing.
  EXPECT_TRUE(t.sweep(now + 19'999, 20'000).empty());
  // Sweeps are at most every 200 ms: the one at 20.1 s is skipped.
  EXPECT_TRUE(t.sweep(now + 20'100, 20'000).empty());
  // Exactly 200 ms after the first sweep, so this one runs. The skipped call didn't restart the
  // spacing; had it done so, only 99 ms would have passed and nothing would be returned.
  auto lost = t.sweep(now + 20'199, 20'000);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, "d");
  EXPECT_EQ(lost[0].second, 20'199u);
  // The sweep removed the entry, so the device counts as new although the generation is still 2.
  EXPECT_TRUE(t.record("d", 2, now + 21'000));  // heard again: appears again
}

// A device heard from another address appears again, so that whoever looks
// for it learns where; a refresh from the same address stays silent.
TEST(NearbyPeerTable, AppearsAgainFromAnotherAddress) {
  NearbyPeerTable t;
  EXPECT_TRUE(t.record("d", 1, 0, "10.77.0.2"));
  EXPECT_FALSE(t.record("d", 1, 1'000, "10.77.0.2"));
  EXPECT_TRUE(t.record("d", 1, 2'000, "10.78.0.2"));
  EXPECT_FALSE(t.record("d", 1, 3'000, "10.78.0.2"));
  // Going back to the first address appears once more: the table remembers the latest source of a
  // device, not all the ones it has had.
  EXPECT_TRUE(t.record("d", 1, 4'000, "10.77.0.2"));
}

TEST(NearbyPeerTable, HoldsAtMost100Devices) {
  NearbyPeerTable t;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(t.record("d" + std::to_string(i), 1, 0));
  // This false means the new device was dropped, whereas the next one means a known device was
  // refreshed. The sweep tells them apart, since d5 survives thanks to its later time.
  EXPECT_FALSE(t.record("new", 1, 10));
  EXPECT_FALSE(t.record("d5", 1, 10'000));  // known devices keep refreshing
  // At 20'000 the other 99 are exactly 20'000 ms old, and the window is inclusive, so they go; d5
  // is 10'000 ms old and stays.
  t.sweep(20'000, 20'000);                  // all but d5 go stale
  EXPECT_EQ(t.size(), 1u);
  // The sweep made room, so the device refused earlier now gets in.
  EXPECT_TRUE(t.record("new", 1, 20'001));
}

// Checks display() through the conversion: the fixed messages expected here are produced there,
// while Protocol and Certificate hand on the text they were given.
TEST(NearbyScanError, DisplayAndConversion) {
  struct Case {
    NearbyScanError e;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {NearbyScanError::of(NearbyScanError::Kind::NoAccount), ErrorKind::NoAccount, ""},
      {NearbyScanError::of(NearbyScanError::Kind::BadDeviceId), ErrorKind::InvalidArgument,
       "device_id must be 64-char hex DeviceID"},
      {NearbyScanError::of(NearbyScanError::Kind::Protocol, "serialize Nearby advert: x"), ErrorKind::Protocol,
       "serialize Nearby advert: x"},
      {NearbyScanError::of(NearbyScanError::Kind::Certificate, "c"), ErrorKind::CertInvalid, "c"},
      {NearbyScanError::stopped(QvError(ErrorKind::Transport, "recv: boom")), ErrorKind::Transport,
       "nearby scan stopped: recv: boom"},
      {NearbyScanError::of(NearbyScanError::Kind::NotRunning), ErrorKind::InvalidArgument,
       "nearby scan not running: start the Nearby scan first"},
  };
  for (const auto& c : cases) {
    auto q = c.e.to_qv_error();
    EXPECT_EQ(q.kind, c.kind) << c.text;
    EXPECT_EQ(q.text, c.text);
  }
}

}  // namespace
}  // namespace qv::discovery

#include "core/services/discovery/ble_identity_token.h"

namespace qv::discovery {
namespace {

// Vectors worked out apart from this code: the first 8 bytes of SHA-256 over
// the 32 key bytes followed by "quorvane ble visibility v1".
TEST(BleIdentityToken, FirstEightBytesOfTheKeyAndLabelDigest) {
  struct Case {
    std::uint8_t first;  // key byte i is first + step * i
    std::uint8_t step;
    std::string token;
  };
  for (const auto& c : {Case{0x00, 1, "f58a4d059bd50ea7"}, Case{0xff, 0, "2c23cb30853b5b63"}}) {
    crypto::Ed25519PublicKey key{};
    // The arithmetic is done in int and cut back to a byte. The first case gives the bytes 0 to
    // 31, the second 32 bytes of 0xff.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(c.first + c.step * i);
    EXPECT_EQ(ble_identity_token_hex(key), c.token);
  }
}

}  // namespace
}  // namespace qv::discovery
