/*
 * Checks that pairing messages and their text lines map onto each other exactly. Written lines are
 * compared with literal text or searched for members that must be absent, and one message of each
 * type is written and read back for equality. Hand-written lines then cover input the writer does
 * not produce: missing members that take defaults, and malformed lines that must end in a Decode
 * error. Two smaller tests pin how abort reasons map to kinds and how bytes are percent-encoded.
 */
#include "core/wires/pairing/pairing_line_codec.h"

#include <string>

#include <gtest/gtest.h>

#include "core/domain/crypto/percent_encoding.h"

namespace qv::wires::pairing {
namespace detail_pairing_line_codec_test {

// Leaves s_eph_pub empty and both optional members unset, so each test sets just the members its
// mode needs and can check that the rest stay out of the line.
NearbyPairHello sample_hello(std::string mode) {
  NearbyPairHello h;
  h.pairing_id = std::string(32, 'a');
  h.s_device_pub = "dev";
  h.s_tls_cert_fp = std::string(64, 'f');
  h.name = "Mac";
  h.device_type = "desktop";
  h.mode = std::move(mode);
  return h;
}

TEST(PairingLineCodec, WritesKeysInTheirOrderAndOmitsAbsentOnes) {
  auto sas = sample_hello("sas");
  sas.s_eph_commit = "C";
  // Comparing the whole text pins the member order as well as the values. The empty s_eph_pub must
  // leave no "sEphPub" member behind.
  EXPECT_EQ(encode_nearby_pairing_message(sas),
            R"({"type":"nearby-pair-hello","v":1,"pairingId":")" + std::string(32, 'a') +
                R"(","sDevicePub":"dev","sTlsCertFp":")" + std::string(64, 'f') +
                R"(","name":"Mac","deviceType":"desktop","mode":"sas","sEphCommit":"C"})");
  auto qr = sample_hello("qr");
  qr.s_eph_pub = "E";
  const auto qr_line = encode_nearby_pairing_message(qr);
  EXPECT_NE(qr_line.find(R"("sEphPub":"E")"), std::string::npos);
  EXPECT_EQ(qr_line.find("sEphCommit"), std::string::npos);
  EXPECT_EQ(qr_line.find("quickProof"), std::string::npos);

  NearbyPairAck ack;
  ack.pairing_id = "p";
  EXPECT_EQ(encode_nearby_pairing_message(ack).find("sasRequired"), std::string::npos);
  ack.sas_required = true;
  // The closing brace in the searched text also pins sasRequired as the last member of the ack.
  EXPECT_NE(encode_nearby_pairing_message(ack).find(R"("sasRequired":true})"), std::string::npos);
}

TEST(PairingLineCodec, EveryMessageReadsBackAsWritten) {
  auto hello = sample_hello("quick-send");
  hello.s_eph_pub = "E";
  hello.quick_proof = "Q";
  // The fields are filled by position, so reordering the struct changes what this builds. Version
  // 7 differs from the default 1, so a reader that dropped "v" would fail the comparison.
  NearbyPairAck ack{7, "p", "re", "rd", "rf", "n", "t", "nonce", "sig", true};
  NearbyPairEphSig eph{1, "p", "sig", std::string("reveal")};
  NearbyPairConfirm confirm{1, "p", true};
  NearbyPairAbort abort{1, "p", "cancel"};
  for (const NearbyPairingMessage& m : {NearbyPairingMessage(hello), NearbyPairingMessage(ack),
                                        NearbyPairingMessage(eph), NearbyPairingMessage(confirm),
                                        NearbyPairingMessage(abort)}) {
    const auto line = encode_nearby_pairing_message(m);
    SCOPED_TRACE(line);
    auto back = nearby_pairing_line_codec(line);
    ASSERT_TRUE(back) << back.error().text;
    // Variant equality compares the alternative held as well as its fields, so a line read back as
    // another message type fails too.
    EXPECT_EQ(*back, m);
  }
}

TEST(PairingLineCodec, DefaultsOfAbsentMembers) {
  auto confirm = nearby_pairing_line_codec(R"({"type":"nearby-pair-confirm","pairingId":"ab","sasOk":true})");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(std::get<NearbyPairConfirm>(*confirm).v, 1u);

  // A missing sEphPub reads as an empty text, and an explicit null for the optional quickProof
  // counts as absent. The null is not accepted for every member: sasRequired refuses it in the
  // malformed cases below.
  auto hello = nearby_pairing_line_codec(
      R"({"type":"nearby-pair-hello","pairingId":"p","sDevicePub":"d","sTlsCertFp":"f","name":"n","deviceType":"t","mode":"sas","quickProof":null})");
  ASSERT_TRUE(hello) << hello.error().text;
  EXPECT_EQ(std::get<NearbyPairHello>(*hello).s_eph_pub, "");
  EXPECT_FALSE(std::get<NearbyPairHello>(*hello).quick_proof);

  auto ack = nearby_pairing_line_codec(
      R"({"type":"nearby-pair-ack","pairingId":"p","rEphPub":"e","rDevicePub":"d","rTlsCertFp":"f","name":"n","deviceType":"t","pairingNonce":"x","rEphSig":"s"})");
  ASSERT_TRUE(ack) << ack.error().text;
  EXPECT_FALSE(std::get<NearbyPairAck>(*ack).sas_required);

  // A version of 0 that is present must be kept, not replaced by the default 1 that a missing "v"
  // gets.
  auto zero = nearby_pairing_line_codec(R"({"type":"nearby-pair-abort","v":0,"pairingId":"p","reason":"r"})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(std::get<NearbyPairAbort>(*zero).v, 0u);
}

TEST(PairingLineCodec, RefusesMalformedLines) {
  // 129 nested arrays, which the enclosing object raises to 130 levels, past the limit of 128.
  const std::string nested = std::string(129, '[') + std::string(129, ']');
  struct Case {
    std::string line;
    std::string text_prefix;
  };
  // The first two lines use escaped literals because a raw literal would hold a backslash and an
  // "r" instead of a real carriage return. Among the rest, 4294967296 is 2^32, one more than the
  // 32-bit version field can hold, and sasOk on an abort shows that a member known to one type is
  // still refused on another.
  const Case cases[] = {
      {"{\"type\":\"nearby-pair-abort\",\"pairingId\":\"p\",\"reason\":\"a\rb\"}",
       "nearby-pairing line must not contain a newline"},
      {"{\"type\":\"nearby-pair-abort\",\"pairingId\":\"p\",\"reason\":\"r\"}\r",
       "nearby-pairing line must not contain a newline"},
      {R"({"type":"nearby-pair-hello","pairingId":"p","sDevicePub":"d","sTlsCertFp":"f","name":"n","deviceType":"t"})",
       "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-ack","pairingId":"p","rEphPub":"e","rDevicePub":"d","rTlsCertFp":"f","name":"n","deviceType":"t","pairingNonce":"x","rEphSig":"s","sasRequired":null})",
       "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-confirm","pairingId":"p","sasOk":true,"x":1})", "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-abort","pairingId":"p","reason":"r","sasOk":true})", "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-confirm","pairingId":"p","sasOk":true,"sasOk":false})", "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-confirm","v":-1,"pairingId":"p","sasOk":true})", "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-confirm","v":1.5,"pairingId":"p","sasOk":true})", "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-confirm","v":4294967296,"pairingId":"p","sasOk":true})", "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-confirm","pairingId":"p","sasOk":true}{"type":"nearby-pair-confirm","pairingId":"p","sasOk":true})",
       "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-confirm","pairingId":"p","sasOk":"true"})", "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-nope","pairingId":"p"})", "nearby-pairing decode: "},
      {R"({"pairingId":"p"})", "nearby-pairing decode: "},
      {R"(["nearby-pair-confirm","p",true])", "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-abort","pairingId":"p","reason":"r","x":)" + nested + "}", "nearby-pairing decode: "},
  };
  for (const auto& c : cases) {
    // The cut keeps the deeply nested line from flooding the failure output.
    SCOPED_TRACE(c.line.substr(0, 160));
    auto r = nearby_pairing_line_codec(c.line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PairingErrorKind::Decode);
    // Just the prefix is compared, so the detail after it can change without breaking the test.
    EXPECT_TRUE(r.error().text.starts_with(c.text_prefix)) << r.error().text;
    EXPECT_EQ(into_qv_error(r.error()).kind, ErrorKind::Protocol);
  }
}

TEST(PairingLineCodec, AbortReasonsFileUnderTheirKinds) {
  // Several reasons can share a kind: zero-check and bad-eph-sig both become handshake-failed. The
  // reason bad-commit is pinned to unknown, like a text outside the list.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"sas-mismatch", "sas-mismatch"}, {"lockout", "lockout"},     {"cancel", "cancel"},
      {"timeout", "timeout"},           {"zero-check", "handshake-failed"}, {"bad-eph-sig", "handshake-failed"},
      {"bad-commit", "unknown"},        {"whatever", "unknown"},
  };
  for (auto [reason, kind] : cases) EXPECT_EQ(abort_reason_kind_name(abort_reason_kind(reason)), kind) << reason;
}

TEST(PairingQueryValue, PercentEncodesEveryReservedByte) {
  // Escapes work on bytes, not characters: the two UTF-8 bytes C3 A9 become two escapes with
  // uppercase digits, and a space becomes %20 rather than a plus sign.
  EXPECT_EQ(crypto::percent_encode("a /\xC3\xA9"), "a%20%2F%C3%A9");
  EXPECT_EQ(crypto::percent_encode(""), "");
}

}  // namespace detail_pairing_line_codec_test
}  // namespace qv::wires::pairing
