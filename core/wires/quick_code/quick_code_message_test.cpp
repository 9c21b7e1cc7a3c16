#include "core/wires/quick_code/quick_code_message.h"

#include <gtest/gtest.h>

#include "core/domain/utf8.h"
#include "core/wires/quick_code/quick_share_code.h"

namespace qv::wires::quick_code {
namespace detail_quick_code_message_test {

TEST(QuickCodeMessage, WritesTypeVersionAndFieldInOrderAndReadsThemBack) {
  const QuickCodeMessage req = QuickCodeRequest{7, "012345"};
  EXPECT_EQ(*encode_quick_code_message(req), R"({"type":"quick-code-req","v":1,"code":"012345"})");
  const QuickCodeMessage offer = QuickCodeOffer{1, "qv-nearby://v1/quick?m=send"};
  const auto line = *encode_quick_code_message(offer);
  EXPECT_EQ(line, R"({"type":"quick-code-offer","v":1,"payload":"qv-nearby://v1/quick?m=send"})");
  EXPECT_EQ(*decode_quick_code_message(line), offer);
}

TEST(QuickCodeMessage, ReadsAMissingVersionAsOneAndDoesNotJudgeAGivenOne) {
  EXPECT_EQ(*decode_quick_code_message(R"({"type":"quick-code-req","code":"1"})"), QuickCodeMessage(QuickCodeRequest{1, "1"}));
  EXPECT_EQ(*decode_quick_code_message(R"({"code":"1","v":9,"type":"quick-code-req"})"),
            QuickCodeMessage(QuickCodeRequest{9, "1"}));
}

TEST(QuickCodeMessage, RefusesEveryOtherShapeWithTheDecodeText) {
  struct Case {
    const char* line;
    const char* why;
  };
  const Case cases[] = {
      {R"({"type":"quick-code-req","v":1,"code":"1","extra":1})", "unknown field `extra` in quick-code-req"},
      {R"({"type":"quick-code-offer","v":1,"code":"1"})", "unknown field `code` in quick-code-offer"},
      {R"({"type":"quick-code-offer","v":1})", "missing field `payload` in quick-code-offer"},
      {R"({"v":1,"code":"1"})", "missing field `type`"},
      {R"({"type":"quick-code-ping","code":"1"})", "unknown type `quick-code-ping`"},
      {R"({"type":"quick-code-req","code":1})", "field `code` in quick-code-req is not a string"},
      {R"({"type":"quick-code-req","v":-1,"code":"1"})", "field `v` in quick-code-req is not an unsigned 32-bit number"},
      {R"({"type":"quick-code-req","v":4294967296,"code":"1"})",
       "field `v` in quick-code-req is not an unsigned 32-bit number"},
      {R"(["quick-code-req"])", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = decode_quick_code_message(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    EXPECT_EQ(r.error().text, std::string("quick-code decode: ") + c.why) << c.line;
  }
  // A line cut off inside a string quotes its own bytes: the text stays valid UTF-8.
  auto cut = decode_quick_code_message("{\"type\":\"quick-code-\x91" "eq\",\"v\":1,\"code\":\"01234-c}");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(is_valid_utf8(cut.error().text)) << cut.error().text;
  auto dup = decode_quick_code_message(R"({"type":"quick-code-req","code":"1","code":"2"})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().text.starts_with("quick-code decode: duplicate key")) << dup.error().text;
}

TEST(QuickShareCode, KeepsLeadingZerosAndAcceptsOnlySixAsciiDigits) {
  EXPECT_EQ(quick_share_code_text(42), "000042");
  EXPECT_EQ(quick_share_code_text(4'294'967'295U), "967295");
  EXPECT_TRUE(is_quick_share_code("012345"));
  for (const char* bad : {"12345", "1234567", "12 345", "12a456", "", "\xD9\xA1\xD9\xA2\xD9\xA3"})
    EXPECT_FALSE(is_quick_share_code(bad)) << bad;
  EXPECT_TRUE(quick_share_codes_equal("123456", "123456"));
  EXPECT_FALSE(quick_share_codes_equal("123456", "123457"));
  EXPECT_FALSE(quick_share_codes_equal("123456", "12345"));
}

TEST(QuickShareCode, DerivesFromNonceAndKeySoEitherChangesTheDigits) {
  nearby::CodeNonce n{};
  nearby::EphemeralKey ek{};
  const auto base = derive_quick_share_code(n, ek);
  EXPECT_EQ(base, "689321");  // HKDF-SHA256 of 48 zero bytes under the code label
  EXPECT_EQ(derive_quick_share_code(n, ek), base);
  n[15] = 1;
  const auto other_nonce = derive_quick_share_code(n, ek);
  n[15] = 0;
  ek[0] = 1;
  const auto other_key = derive_quick_share_code(n, ek);
  EXPECT_NE(other_nonce, base);
  EXPECT_NE(other_key, base);
}

}  // namespace detail_quick_code_message_test
}  // namespace qv::wires::quick_code
