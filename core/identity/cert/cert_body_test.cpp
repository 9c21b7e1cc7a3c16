#include "core/identity/cert/cert_body.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/domain/crypto/hex.h"
#include "core/identity/cert/cert_test_fixtures_internal.h"

namespace qv::identity {
namespace detail_cert_body_test {

using namespace qv::identity::testing;

crypto::Ed25519PublicKey filled(std::uint8_t b) {
  crypto::Ed25519PublicKey k;
  k.fill(b);
  return k;
}

const CertBody kBody{1, filled(0xaa), filled(0xdd), "Desk", "desktop", 1700000000123};

const Bytes kV = cat({text("v"), uint(1)});
const Bytes kAid = cat({text("aid"), bstr(kBody.aid)});
const Bytes kDid = cat({text("did"), bstr(kBody.did)});
const Bytes kName = cat({text("name"), text("Desk")});
const Bytes kType = cat({text("type"), text("desktop")});
const Bytes kEnrolled = cat({text("enrolled"), uint(1700000000123)});
const Bytes kMap6 = head(5, 6);

Bytes good() { return cat({kMap6, kV, kAid, kDid, kName, kType, kEnrolled}); }
Bytes cut(Bytes b, std::size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

TEST(CertBody, EncodingIsTheFixedLayout) {
  EXPECT_EQ(encode_cert_body(kBody), good());
  const std::string hex = crypto::hex_lower(encode_cert_body(kBody));
  EXPECT_TRUE(hex.starts_with("a6617601636169645820aaaa")) << hex;
  CertBody neg = kBody;
  neg.enrolled = -1;
  const Bytes b = encode_cert_body(neg);
  EXPECT_EQ(b.back(), 0x20);
  EXPECT_EQ(decode_cert_body(b)->enrolled, -1);
}

TEST(CertBody, RoundTripsAcrossHeadSizes) {
  const std::int64_t times[] = {0, 23, 24, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL, -1, -24, -25,
                                std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  const std::size_t name_lengths[] = {0, 23, 24, 255, 256, 70000};
  for (auto t : times) {
    for (auto n : name_lengths) {
      CertBody b = kBody;
      b.enrolled = t;
      b.name = std::string(n, 'x');
      b.type = "d\xc3\xa9sktop";
      b.v = static_cast<std::uint8_t>(n % 256);
      auto back = decode_cert_body(encode_cert_body(b));
      ASSERT_TRUE(back.has_value()) << back.error().text;
      EXPECT_EQ(*back, b);
    }
  }
}

TEST(CertBody, AcceptedVariants) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"v in a longer head than needed", cat({kMap6, text("v"), Bytes{0x18, 0x01}, kAid, kDid, kName, kType, kEnrolled})},
      {"keys in another order", cat({kMap6, kEnrolled, kType, kName, kDid, kAid, kV})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_cert_body(c.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, kBody);
  }
}

TEST(CertBody, DecodeRefusals) {
  const Bytes i64_edge = {0x80, 0, 0, 0, 0, 0, 0, 0};  // 2^63 as 8 bytes
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", {}, "unexpected end of CBOR"},
      {"indefinite map", {0xbf}, "indefinite/reserved CBOR head"},
      {"reserved head", {0xbc}, "indefinite/reserved CBOR head"},
      {"array", cat({head(4, 6), kV}), "expected CBOR map"},
      {"seven pairs, before any key", head(5, 7), "CertBody CBOR must have 6 fields, got 7"},
      {"five pairs", cat({head(5, 5), kV, kAid, kDid, kName, kType}), "CertBody CBOR must have 6 fields, got 5"},
      {"key not text", cat({kMap6, uint(1), uint(1)}), "expected CBOR text string"},
      {"v = 256", cat({kMap6, text("v"), Bytes{0x19, 0x01, 0x00}}), "CBOR unsigned integer 256 out of range for u8"},
      {"v negative", cat({kMap6, text("v"), Bytes{0x20}}), "expected unsigned CBOR integer"},
      {"v as a simple value", cat({kMap6, text("v"), Bytes{0xf5}}), "expected unsigned CBOR integer"},
      {"v head cut", cat({kMap6, text("v"), Bytes{0x19, 0x01}}), "unexpected end of CBOR"},
      {"aid of 31 bytes", cat({kMap6, kV, text("aid"), bstr(Bytes(31))}), "expected 32-byte bstr, got 31"},
      {"aid as text", cat({kMap6, kV, text("aid"), text("x")}), "expected CBOR byte string"},
      {"aid cut short", cut(cat({kMap6, kV, kAid}), 10), "CBOR length exceeds buffer"},
      {"name cut short", cut(cat({kMap6, kV, kAid, kDid, kName}), 1), "CBOR length exceeds buffer"},
      {"name length near 2^64", cat({kMap6, text("name"), Bytes{0x7b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}),
       "CBOR length exceeds buffer"},
      {"name not UTF-8", cat({kMap6, text("name"), text("\xc3\x28")}), "invalid UTF-8 in CBOR text"},
      {"enrolled 2^63", cat({kMap6, text("enrolled"), Bytes{0x1b}, i64_edge}),
       "CBOR unsigned integer 9223372036854775808 out of range for i64"},
      {"enrolled -1-2^63", cat({kMap6, text("enrolled"), Bytes{0x3b}, i64_edge}),
       "CBOR negative integer -1-9223372036854775808 out of range for i64"},
      {"enrolled as text", cat({kMap6, text("enrolled"), text("1")}), "expected CBOR integer"},
      {"two-letter key", cat({kMap6, text("vv"), uint(1)}), "unexpected CertBody key vv"},
      {"name twice, no type", cat({kMap6, kV, kAid, kDid, kName, kName, kEnrolled}), "missing 'type'"},
      {"aid twice, no did", cat({kMap6, kV, kAid, kAid, kName, kType, kEnrolled}), "missing 'did'"},
      {"no v", cat({kMap6, kEnrolled, kAid, kDid, kName, kType, kEnrolled}), "missing 'v'"},
      {"no aid", cat({kMap6, kV, kDid, kDid, kName, kType, kEnrolled}), "missing 'aid'"},
      {"no name", cat({kMap6, kV, kAid, kDid, kType, kType, kEnrolled}), "missing 'name'"},
      {"no enrolled", cat({kMap6, kV, kAid, kDid, kName, kType, kType}), "missing 'enrolled'"},
      {"one byte more", cat({good(), Bytes{0x00}}), "trailing bytes after CertBody CBOR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_cert_body(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, c.text));
  }
}

TEST(CertBody, EveryCutOfAGoodBodyFails) {
  const Bytes b = good();
  for (std::size_t n = 0; n < b.size(); ++n) {
    const Bytes prefix(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = decode_cert_body(prefix);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(r.error().text == "unexpected end of CBOR" || r.error().text == "CBOR length exceeds buffer")
        << n << ": " << r.error().text;
  }
}

}  // namespace detail_cert_body_test
}  // namespace qv::identity
