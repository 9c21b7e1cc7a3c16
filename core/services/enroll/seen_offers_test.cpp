#include "core/services/enroll/seen_offers.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"

namespace qv::enroll {
namespace detail_seen_offers_test {

AddDeviceUrl offer_numbered(std::uint8_t n) {
  AddDeviceUrl u;
  u.address = ports::SocketAddr{"192.168.1.20", 53319};
  u.enroll_id.fill(n);
  u.e_eph_pub.fill(static_cast<std::uint8_t>(n + 1));
  u.e_device_pub.fill(0xdd);
  return u;
}

std::string code_of(const AddDeviceUrl& u) {
  return derive_six_digit_code(u.enroll_id, u.e_eph_pub, crypto::labels::kEnrollCode).text;
}

// Two offers whose codes collide (found by trying enroll ids under one key):
// what a LAN host does to shadow a real offer.
AddDeviceUrl colliding_offer(std::uint16_t id) {
  AddDeviceUrl u = offer_numbered(0);
  u.enroll_id.fill(0);
  u.enroll_id[14] = static_cast<std::uint8_t>(id >> 8);
  u.enroll_id[15] = static_cast<std::uint8_t>(id);
  u.e_eph_pub.fill(0xee);
  return u;
}
const AddDeviceUrl kShown = colliding_offer(161);
const AddDeviceUrl kRival = colliding_offer(838);

crypto::ByteView bytes_of(const std::string& s) { return crypto::as_bytes(s); }

TEST(SeenOffers, ABeaconIsRecordedUnderItsSendersAddress) {
  const std::string url = " " + build_add_device_url(offer_numbered(1)) + "\r\n";
  auto seen = read_enroll_beacon(bytes_of(url), "10.0.0.7");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->address->to_string(), "10.0.0.7:53319");
  for (const std::string bad : {std::string("qv-enroll://v1/short"), std::string("\xff"), std::string("  ")}) {
    EXPECT_FALSE(read_enroll_beacon(bytes_of(bad), "10.0.0.7").has_value()) << bad;
  }
}

TEST(SeenOffers, ARepeatedBeaconIsOneEventAndThe65thOfferEvictsTheOldest) {
  SeenOffers seen;
  EXPECT_TRUE(seen.record(offer_numbered(0)));
  EXPECT_FALSE(seen.record(offer_numbered(0)));
  auto unaddressed = offer_numbered(200);
  unaddressed.address.reset();
  EXPECT_TRUE(seen.record(unaddressed));
  EXPECT_TRUE(seen.record(offer_numbered(200)));  // an address now: due again
  for (std::uint8_t n = 1; n < 63; ++n) EXPECT_TRUE(seen.record(offer_numbered(n)));
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(seen.record(offer_numbered(0)) == false);  // heard again: now the newest
  EXPECT_TRUE(seen.record(offer_numbered(100)));
  EXPECT_EQ(seen.size(), 64u);
  // Offer 200 was heard longest ago and is gone; offer 0 stays.
  EXPECT_TRUE(seen.match_code(code_of(offer_numbered(0)), "").has_value());
  EXPECT_FALSE(seen.match_code(code_of(offer_numbered(200)), "").has_value());
}

TEST(SeenOffers, ATypedCodeTakesOnlyTheOneOfferItNames) {
  SeenOffers seen;
  const auto a = offer_numbered(1);
  const auto b = offer_numbered(2);
  seen.record(a);
  seen.record(b);
  const std::string id_a(32, '0');
  struct Case {
    const char* what;
    std::string code;
    std::string id;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"the code alone", code_of(a), "", std::nullopt},
      {"the code and its id", code_of(a), "01010101010101010101010101010101", std::nullopt},
      {"another offer's id", code_of(a), "02020202020202020202020202020202",
       "no enrollment offer matches that code (is the other device showing one?)"},
      {"seven digits", code_of(a) + "1", "", "numeric_code must be 6 digits"},
      {"a non-ASCII digit", "12345\xd9\xa1", "", "numeric_code must be 6 digits"},
      {"an odd id", code_of(a), "010", "bad enroll_id"},
  };
  for (const auto& c : cases) {
    auto r = seen.match_code(c.code, c.id);
    if (!c.refusal) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text;
      EXPECT_EQ(*r, a) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, *c.refusal)) << c.what;
    }
  }
}

TEST(SeenOffers, ACodeThatTwoOffersShareIsRefused) {
  // The digits are the same on any device: a wrong derivation would not
  // meet the other side's offer.
  ASSERT_EQ(code_of(kShown), "093296");
  ASSERT_EQ(code_of(kRival), "093296");
  SeenOffers seen;
  seen.record(kShown);
  EXPECT_EQ(*seen.match_code("093296", ""), kShown);
  // A LAN host announcing a rival offer with the same digits: the code no
  // longer picks one, whichever the map would meet first.
  seen.record(kRival);
  EXPECT_EQ(seen.match_code("093296", "").error(),
            QvError(ErrorKind::InvalidArgument, "more than one enrollment offer matches that code; scan its QR code instead"));
  EXPECT_EQ(*seen.match_code("093296", crypto::hex_lower(kShown.enroll_id)), kShown);
}

TEST(SeenOffers, AnOfferWithoutAnAddressIsSkippedNotTheEndOfTheSearch) {
  SeenOffers seen;
  auto silent = kShown;  // met first in map order
  silent.address.reset();
  seen.record(silent);
  seen.record(kRival);
  EXPECT_EQ(*seen.match_code("093296", ""), kRival);
}

}  // namespace detail_seen_offers_test
}  // namespace qv::enroll
