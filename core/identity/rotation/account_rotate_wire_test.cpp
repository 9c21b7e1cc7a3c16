/*
 * Pins down the JSON form of a rotation record and the decoding of its hex fields. The JSON tests
 * compare one small record with its exact text, with other accepted spellings and with refused
 * inputs, each with its error text. The decode tests start from a link made by make_link, which
 * carries well-formed hex, and either check every decoded field or break some and expect the first
 * bad one to be named.
 */
#include "core/identity/rotation/account_rotate_wire.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/identity/rotation/account_rotate_record.h"
#include "core/identity/rotation/rotation_test_fixtures_internal.h"

namespace qv::identity {
namespace {

using namespace qv::identity::testing;
using crypto::Bytes;

// The texts are deliberately not hex: reading and writing JSON must carry them through unjudged.
// The negative ts and the empty env cover values that are easily lost. kSmallWireText below is
// this record's exact text, so the two change together.
AccountRotateWire small_wire() {
  AccountRotateWire w;
  w.v = 1;
  w.new_account_pub = "np";
  w.removed_device_id = "rd";
  w.new_roster_version = {3, 2, -5, "wr"};
  w.rot_eph_pub = "ep";
  w.sealed = {{"k1", "e1"}, {"k2", ""}};
  w.sig = "sg";
  return w;
}

constexpr std::string_view kSmallWireText =
    R"({"v":1,"newAccountPub":"np","removedDeviceId":"rd","newRosterVersion":{"value":3,"rev":2,"ts":-5,)"
    R"("writer":"wr"},"rotEphPub":"ep","sealed":[{"x25519Pub":"k1","env":"e1"},{"x25519Pub":"k2","env":""}],)"
    R"("sig":"sg"})";

TEST(AccountRotateWireJson, WritesTheMembersInWireOrder) {
  // Compares the full text, so member order and the absence of whitespace count too.
  EXPECT_EQ(account_rotate_wire_json(small_wire()).dump(), kSmallWireText);
  // Callers that hold plain nlohmann::json values read back the same record.
  const nlohmann::json plain = account_rotate_wire_json(small_wire());
  // A plain nlohmann::json sorts its members by name, so this also shows that they are found by
  // name and not by position.
  EXPECT_EQ(parse_account_rotate_wire(plain), small_wire());
}

TEST(AccountRotateWireJson, ReadsTheObjectOrTheArrayFormAndIgnoresUnknownMembers) {
  // The second text lists the members in reverse with unknown ones at two levels, and gives the
  // version and one entry as arrays inside an object. The third does the opposite: an array
  // outside with an object for the version.
  const std::string_view texts[] = {
      kSmallWireText,
      R"({"sig":"sg","extra":[1,{"x":2}],"sealed":[{"env":"e1","x25519Pub":"k1","more":0},["k2",""]],)"
      R"("rotEphPub":"ep","newRosterVersion":[3,2,-5,"wr"],"removedDeviceId":"rd","newAccountPub":"np","v":1})",
      R"([1,"np","rd",{"value":3,"rev":2,"ts":-5,"writer":"wr"},"ep",[["k1","e1"],["k2",""]],"sg"])",
  };
  for (std::string_view t : texts) {
    auto w = parse_account_rotate_wire_text(t);
    ASSERT_TRUE(w.has_value()) << t << "\n" << w.error().text;
    EXPECT_EQ(*w, small_wire()) << t;
  }
}

// Each text has one fault for the reader to report first. 256 and -1 lie just outside the range of
// v, and 9223372036854775808 is 2^63, one more than a signed 64-bit ts can hold. The repeated v is
// refused although other members are missing as well, because the strict parser runs first.
TEST(AccountRotateWireJson, RefusesMissingRepeatedOrMistypedMembers) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"v":1,"newAccountPub":"np","removedDeviceId":"rd","newRosterVersion":{"value":3,"rev":2,"ts":-5,"writer":"wr"},"rotEphPub":"ep","sealed":[]})",
       R"(missing field "sig" in AccountRotateWire)"},
      {R"({"v":1,"v":1})", "duplicate key v"},
      {R"([1,"np","rd",[3,2,-5],"ep",[],"sg"])", "WireVersioned as array needs 4 values, got 3"},
      {R"([1,"np","rd",[3,2,-5,"wr"],"ep",[{"x25519Pub":"k"}],"sg"])", R"(missing field "env" in SealedEntryWire)"},
      {R"([256,"np","rd",[3,2,-5,"wr"],"ep",[],"sg"])", "v must be an integer from 0 to 255"},
      {R"([-1,"np","rd",[3,2,-5,"wr"],"ep",[],"sg"])", "v must be an integer from 0 to 255"},
      {R"([1,"np","rd",[3,-2,-5,"wr"],"ep",[],"sg"])", "rev must be an unsigned integer"},
      {R"([1,"np","rd",[3,2,1.5,"wr"],"ep",[],"sg"])", "ts must be an integer"},
      {R"([1,"np","rd",[3,2,9223372036854775808,"wr"],"ep",[],"sg"])", "ts out of range for a signed integer"},
      {R"([1,"np","rd",[3,2,-5,"wr"],"ep",{},"sg"])", "sealed must be an array"},
      {R"([1,7,"rd",[3,2,-5,"wr"],"ep",[],"sg"])", "newAccountPub must be a string"},
      {R"("record")", "AccountRotateWire must be an object or array"},
  };
  for (const auto& c : cases) {
    auto w = parse_account_rotate_wire_text(c.text);
    ASSERT_FALSE(w.has_value()) << c.text;
    // Every refusal is of kind Protocol, whether it came from the parser or from the record
    // reader.
    EXPECT_EQ(w.error(), QvError(ErrorKind::Protocol, c.error)) << c.text;
  }
}

TEST(DecodeAccountRotate, DecodesEveryHexField) {
  const auto pred = numbered_keypair(1);
  const auto next = numbered_keypair(2).public_key;
  AccountRotateWire w = make_link(pred, next, 5);
  // Replaces the envelope after signing. Decoding does not check the signature, so the record
  // still decodes.
  w.sealed[0].env = "00AbCd";  // either case
  auto r = decode_account_rotate(w);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->new_account_pub, next);
  EXPECT_EQ(r->rot_eph_pub, x25519_filled(0xe0));
  // Encoding the decoded signature again has to give the original text, which works because that
  // text is lower case.
  EXPECT_EQ(crypto::hex_lower(r->sig), w.sig);
  ASSERT_EQ(r->sealed.size(), 2u);
  // The entry for b2 comes before the one for a1, so the decoder keeps the record's order and does
  // not sort by key.
  EXPECT_EQ(r->sealed[0], std::make_pair(Bytes{0x00, 0xab, 0xcd}, x25519_filled(0xb2)));
  // An empty env is valid hex and decodes to an empty envelope.
  EXPECT_EQ(r->sealed[1], std::make_pair(Bytes{}, x25519_filled(0xa1)));
  EXPECT_EQ(r->removed_device_id, w.removed_device_id);
  EXPECT_EQ(r->new_roster_version, w.new_roster_version);
  EXPECT_EQ(r->v, 1);
}

// Lengths are counted in digits: 126 make 63 bytes of signature, 62 make a 31-byte key, and adding
// "00" to 64 makes 33 bytes.
TEST(DecodeAccountRotate, NamesTheFirstMalformedFieldInCheckOrder) {
  const struct {
    const char* what;
    std::function<void(AccountRotateWire&)> change;
    std::string field;
  } cases[] = {
      {"sig of 126 digits", [](AccountRotateWire& w) { w.sig.resize(126); }, "sig"},
      {"sig not hex, other fields bad too",
       [](AccountRotateWire& w) {
         // Three fields are broken at once; sig is named because it is decoded first.
         w.sig[0] = 'x';
         w.rot_eph_pub = "0";
         w.new_account_pub = "";
       },
       "sig"},
      {"entry key of 31 bytes", [](AccountRotateWire& w) { w.sealed[1].x25519_pub.resize(62); }, "sealed x25519Pub"},
      {"entry envelope of odd length", [](AccountRotateWire& w) { w.sealed[0].env = "abc"; }, "sealed env"},
      {"newAccountPub of 33 bytes", [](AccountRotateWire& w) { w.new_account_pub += "00"; }, "newAccountPub"},
      {"rotEphPub of odd length", [](AccountRotateWire& w) { w.rot_eph_pub.pop_back(); }, "rotEphPub"},
      {"rotEphPub not hex", [](AccountRotateWire& w) { w.rot_eph_pub[10] = 'g'; }, "rotEphPub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, since `change` edits the record in place.
    AccountRotateWire w = make_link(numbered_keypair(1), numbered_keypair(2).public_key, 5);
    c.change(w);
    auto r = decode_account_rotate(w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, "account-rotate: malformed " + c.field));
  }
}

}  // namespace
}  // namespace qv::identity
