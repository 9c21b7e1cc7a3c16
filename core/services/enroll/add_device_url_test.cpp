#include "core/services/enroll/add_device_url.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/labels.h"

namespace qv::enroll {
namespace detail_add_device_url_test {

const std::string kId(32, '1');
const std::string kEph(64, 'e');
const std::string kDev(64, 'd');

TEST(AddDeviceUrl, BuildsAndParsesBothAddressFamilies) {
  for (const ports::SocketAddr addr : {ports::SocketAddr{"192.168.1.20", 53319}, ports::SocketAddr{"fe80::1", 53319}}) {
    AddDeviceUrl url;
    url.address = addr;
    url.enroll_id.fill(0x11);
    url.e_eph_pub.fill(0xee);
    url.e_device_pub.fill(0xdd);
    const std::string text = build_add_device_url(url);
    EXPECT_EQ(text, "qv-enroll://v1/" + kId + "/" + addr.to_string() + "/" + kEph + "/" + kDev);
    auto back = parse_add_device_url(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text;
    EXPECT_EQ(*back, url);
  }
  EXPECT_EQ(parse_add_device_url("qv-enroll://v1/" + kId + "/[fe80::1]:53319/" + kEph + "/" + kDev + "/later/more")
                ->address->ip,
            "fe80::1");
}

TEST(AddDeviceUrl, RefusesEachBrokenPieceWithItsText) {
  const std::string head = "qv-enroll://v1/";
  struct Case {
    std::string text;
    std::string detail;
  };
  const Case cases[] = {
      {"qv-enroll://v1", "bad scheme"},
      {"qv-enroll://v2/" + kId + "/1.2.3.4:1/" + kEph + "/" + kDev, "bad scheme"},
      {head + kId, "missing address"},
      {head + kId + "/1.2.3.4:1", "missing e_eph_pub"},
      {head + kId + "/1.2.3.4:1/" + kEph, "missing e_device_pub"},
      {head + kId + "/1.2.3.4:1/" + kEph + "/", "bad e_device_pub"},
      // The enroll id is checked first, even when everything else is bad too.
      {head + std::string(30, '1') + "/nowhere/x/y", "bad enroll_id"},
      {head + kId + "/nowhere/" + kEph + "/" + kDev, "bad address: invalid socket address syntax"},
      {head + kId + "/1.2.3.4/" + kEph + "/" + kDev, "bad address: invalid socket address syntax"},
      {head + kId + "/fe80::1:53319/" + kEph + "/" + kDev, "bad address: invalid socket address syntax"},
      {head + kId + "/1.2.3.4:65536/" + kEph + "/" + kDev, "bad address: invalid socket address syntax"},
      {head + kId + "/1.2.3.4:1/" + kEph.substr(2) + "/" + kDev, "bad e_eph_pub"},
      {head + kId + "/1.2.3.4:1/" + kEph + "/" + kDev + "0", "bad e_device_pub"},
  };
  for (const auto& c : cases) {
    auto r = parse_add_device_url(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, "enroll QR: " + c.detail)) << c.text;
  }
}

TEST(AddDeviceUrl, TheCodeIsSixDigitsWithLeadingZerosFromTheIdAndKey) {
  EXPECT_EQ(wires::quick_code::quick_share_code_text(4217), "004217");
  crypto::ByteArray<16> id{};
  crypto::X25519PublicKey eph{};
  const auto a = derive_six_digit_code(id, eph, crypto::labels::kEnrollCode);
  EXPECT_EQ(a.text.size(), 6u);
  const std::uint32_t n = (std::uint32_t(a.code4[0]) << 24) | (std::uint32_t(a.code4[1]) << 16) |
                          (std::uint32_t(a.code4[2]) << 8) | a.code4[3];
  EXPECT_EQ(a.text, wires::quick_code::quick_share_code_text(n));
  eph[31] = 1;
  EXPECT_NE(derive_six_digit_code(id, eph, crypto::labels::kEnrollCode).code4, a.code4);
  EXPECT_NE(derive_six_digit_code(id, eph, crypto::labels::kQuickShareCode).code4,
            derive_six_digit_code(id, eph, crypto::labels::kEnrollCode).code4);
}

}  // namespace detail_add_device_url_test
}  // namespace qv::enroll
