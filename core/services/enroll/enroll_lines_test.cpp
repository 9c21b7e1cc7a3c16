#include "core/services/enroll/enroll_lines.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::enroll {
namespace detail_enroll_lines_test {

const std::string kId(32, 'a');

TEST(EnrollLines, WritesTypeFirstThenTheKeysInOrder) {
  struct Case {
    EnrollWireMessage m;
    std::string line;
  };
  const Case cases[] = {
      {EnrollHello{kId, "e", "d", "x", "Mac \"one\"", "desktop", "c"},
       R"({"type":"enroll-hello","enrollId":")" + kId +
           R"(","ephPub":"e","devicePub":"d","x25519Pub":"x","name":"Mac \"one\"","deviceType":"desktop","codeCommit":"c"})"},
      {EnrollSas{kId, {"abandon", "ability"}}, R"({"type":"enroll-sas","enrollId":")" + kId + R"(","sas":["abandon","ability"]})"},
      {EnrollConfirm{kId, false, ""}, R"({"type":"enroll-confirm","enrollId":")" + kId + R"(","match":false,"codeReveal":""})"},
      {EnrollAck{kId, true, std::nullopt, std::nullopt}, R"({"type":"enroll-ack","enrollId":")" + kId + R"(","ok":true})"},
      {EnrollAck{kId, true, "b0", "51"},
       R"({"type":"enroll-ack","enrollId":")" + kId + R"(","ok":true,"selfCertBody":"b0","selfCertSig":"51"})"},
      {EnrollBootstrap{}, R"({"type":"enroll-bootstrap","enrollId":"","ephPub":"","devicePub":""})"},
      {EnrollInviteChallenge{"n"}, R"({"type":"enroll-invite-challenge","nonce":"n"})"},
      {EnrollInviteProof{"", ""}, R"({"type":"enroll-invite-proof","deviceId":"","proof":""})"},
  };
  for (const auto& c : cases) {
    auto line = encode_enroll_line(c.m);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.line);
    auto back = decode_enroll_line(*line);
    ASSERT_TRUE(back.has_value()) << c.line << ": " << back.error().text;
    EXPECT_EQ(*back, c.m);
  }
}

TEST(EnrollLines, EncodingRefusesATextThatIsNotUtf8) {
  auto line = encode_enroll_line(EnrollAbort{kId, std::string("\xff", 1)});
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error(), QvError(ErrorKind::Internal, "enroll encode: field `reason` is not UTF-8"));
}

TEST(EnrollLines, DecodesByTheShapeOfTheObject) {
  const std::string abort_tail = R"("enrollId":")" + kId + R"(","reason":"cancelled")";
  struct Case {
    const char* what;
    std::string line;
    std::optional<EnrollDecodeClass> fault;  // none: decodes to the abort below
  };
  const Case cases[] = {
      {"type first", R"({"type":"enroll-abort",)" + abort_tail + "}", std::nullopt},
      {"type last", "{" + abort_tail + R"(,"type":"enroll-abort"})", std::nullopt},
      {"unknown key ignored", R"({"type":"enroll-abort","later":[1,{"x":2}],)" + abort_tail + "}", std::nullopt},
      {"white space around", " \t{\"type\":\"enroll-abort\"," + abort_tail + "} \n", std::nullopt},
      {"no reason", R"({"type":"enroll-abort","enrollId":")" + kId + R"("})", EnrollDecodeClass::Data},
      {"enrollId twice", R"({"type":"enroll-abort","enrollId":"a",)" + abort_tail + "}", EnrollDecodeClass::Data},
      {"type twice", R"({"type":"enroll-abort","type":"enroll-abort",)" + abort_tail + "}", EnrollDecodeClass::Data},
      {"unknown tag is not skipped", R"({"type":"enroll-later",)" + abort_tail + "}", EnrollDecodeClass::Data},
      {"no type", "{" + abort_tail + "}", EnrollDecodeClass::Data},
      {"reason a number", R"({"type":"enroll-abort","enrollId":")" + kId + R"(","reason":3})", EnrollDecodeClass::Data},
      {"match a string", R"({"type":"enroll-confirm","enrollId":"","match":"true","codeReveal":""})", EnrollDecodeClass::Data},
      {"sas of numbers", R"({"type":"enroll-sas","enrollId":"","sas":[1]})", EnrollDecodeClass::Data},
      {"an array", R"(["enroll-abort"])", EnrollDecodeClass::Data},
      {"two objects", R"({"type":"enroll-abort",)" + abort_tail + "}{}", EnrollDecodeClass::Syntax},
      {"empty", "", EnrollDecodeClass::Eof},
      {"cut short", R"({"type":"enroll-abort",)", EnrollDecodeClass::Eof},
  };
  for (const auto& c : cases) {
    auto m = decode_enroll_line(c.line);
    if (!c.fault) {
      ASSERT_TRUE(m.has_value()) << c.what << ": " << m.error().text;
      EXPECT_EQ(*m, EnrollWireMessage(EnrollAbort{kId, "cancelled"})) << c.what;
    } else {
      ASSERT_FALSE(m.has_value()) << c.what;
      EXPECT_EQ(m.error().cls, *c.fault) << c.what << ": " << m.error().text;
    }
  }
}

TEST(EnrollLines, AnAckWithOneCertificateHalfKeepsThatHalfForTheReaderToIgnore) {
  auto m = decode_enroll_line(R"({"type":"enroll-ack","enrollId":"","ok":false,"selfCertSig":"00"})");
  ASSERT_TRUE(m.has_value());
  const auto& ack = std::get<EnrollAck>(*m);
  EXPECT_FALSE(ack.self_cert_body.has_value());
  EXPECT_EQ(ack.self_cert_sig, "00");
}

TEST(EnrollLines, HexReadersTakeExactlyTheirLengthInEitherCase) {
  EXPECT_TRUE(read_enroll_hex16("enrollId", std::string(32, 'A')).has_value());
  EXPECT_TRUE(read_enroll_hex32("ephPub", std::string(64, 'f')).has_value());
  const std::pair<std::string, std::string> bad16[] = {
      {std::string(31, 'a'), "odd"}, {std::string(30, 'a'), "short"}, {std::string(34, 'a'), "long"},
      {std::string(31, 'a') + "g", "not hex"}, {std::string(64, 'a'), "a 32-byte value"}};
  for (const auto& [text, what] : bad16) {
    EXPECT_EQ(read_enroll_hex16("enrollId", text).error(),
              QvError(ErrorKind::Protocol, "bad enrollId (need 16-byte hex)"))
        << what;
  }
  EXPECT_EQ(read_enroll_hex32("devicePub", std::string(32, 'a')).error(),
            QvError(ErrorKind::Protocol, "bad devicePub (need 32-byte hex)"));
}

TEST(EnrollLines, KindNamesTheTag) {
  EXPECT_EQ(enroll_message_kind(EnrollCredential{}), "enroll-credential");
  EXPECT_EQ(enroll_message_kind(EnrollInviteProof{}), "enroll-invite-proof");
}

}  // namespace detail_enroll_lines_test
}  // namespace qv::enroll
