/*
 * Pins the beacon's byte layout and the device token derivation. Parsing is checked against
 * literal bytes, encoding against literal bytes and then through the parser, and the token against
 * a fixed hex value, so a change made to both encoder and parser still fails here.
 */
#include "core/wires/ble/advert_beacon.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/services/discovery/ble_identity_token.h"

namespace qv::wires::detail_advert_beacon_test {

// Starts with 1 rather than the identity tag, so the twelve-byte case below falls through to the
// rendezvous reading.
const BleToken kToken{1, 2, 3, 4, 5, 6, 7, 8};

TEST(AdvertBeacon, ParseByLength) {
  struct Case {
    const char* name;
    crypto::Bytes bytes;
    bool identity, hidden;
    BleToken token;
  };
  const Case cases[] = {
      {"identity, visible", {2, 1, 2, 3, 4, 5, 6, 7, 8}, true, false, kToken},
      {"identity, hidden bit in 0x03", {2, 1, 2, 3, 4, 5, 6, 7, 8, 3}, true, true, kToken},
      {"identity, tenth byte 0x00", {2, 1, 2, 3, 4, 5, 6, 7, 8, 0}, true, false, kToken},
      {"identity, bytes after the flag ignored", {2, 1, 2, 3, 4, 5, 6, 7, 8, 1, 9, 9}, true, true, kToken},
      {"eight bytes starting 0x02: rendezvous", {2, 1, 2, 3, 4, 5, 6, 7}, false, false, {2, 1, 2, 3, 4, 5, 6, 7}},
      {"twelve bytes not starting 0x02: first eight", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, false, kToken},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output.
    SCOPED_TRACE(c.name);
    auto b = parse_ble_scan_response(c.bytes);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->identity_form, c.identity);
    EXPECT_EQ(b->hidden, c.hidden);
    EXPECT_EQ(b->token, c.token);
  }
  // The empty input and the longest one that is still too short. The bytes are all 0x02, which
  // shows that a leading identity tag does not exempt an input from the length check.
  for (std::size_t n : {0u, 7u}) {
    auto b = parse_ble_scan_response(crypto::Bytes(n, 2));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), QvError(ErrorKind::Protocol, "ble scan-response too short: " + std::to_string(n) + " < 8"));
  }
}

TEST(AdvertBeacon, EncodeParsesBack) {
  // Passing hidden as true here shows that the rendezvous form ignores it and adds no flag byte.
  EXPECT_EQ(encode_advert_beacon(BeaconForm::Rendezvous, true, kToken), crypto::Bytes(kToken.begin(), kToken.end()));
  EXPECT_EQ(encode_advert_beacon(BeaconForm::Identity, false, kToken), (crypto::Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(encode_advert_beacon(BeaconForm::Identity, true, kToken), (crypto::Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8, 1}));
  for (bool hidden : {false, true}) {
    auto b = parse_ble_scan_response(encode_advert_beacon(BeaconForm::Identity, hidden, kToken));
    ASSERT_TRUE(b);
    // Compares the whole struct, so the form, the flag and the token must all survive the round
    // trip.
    EXPECT_EQ(*b, (AdvertBeacon{true, hidden, kToken}));
  }
}

// Every device derives the same token from a key: a change of the label or
// the digest would make paired peers strangers.
TEST(AdvertBeacon, DeviceTokenKnownAnswer) {
  // The two keys differ in a single byte, which must be enough to give different tokens.
  crypto::Ed25519PublicKey a{}, b{};
  b[0] = 1;
  const auto ta = derive_ble_visible_key(a);
  EXPECT_EQ(crypto::hex_lower(crypto::ByteView(ta.data(), ta.size())), "a97ef88b8dfcbb6d");
  EXPECT_NE(ta, derive_ble_visible_key(b));
  // The discovery service has its own hex helper, and it has to agree with the token derived here.
  EXPECT_EQ(discovery::ble_identity_token_hex(a), "a97ef88b8dfcbb6d");
}

}  // namespace qv::wires::detail_advert_beacon_test
