#include "core/wires/server_api/error_envelope.h"

#include <gtest/gtest.h>

namespace qv::wires {
namespace {

using K = ServerApiErrorKind;

TEST(ErrorEnvelope, BodiesToErrors) {
  const std::string html = "<html><head><title>502 Bad Gateway</title></head>\n<body>nginx</body></html>";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::optional<std::uint32_t> retry_after;
    std::string body;
    ServerApiError want;
  };
  const Case cases[] = {
      {"error object, two-line msg", 400, {}, R"({"error":{"code":"otp_expired","msg":"code expired\nat 12:00"}})",
       ServerApiError::of(K::OtpExpired, "code expired")},
      {"flat code and message", 500, 30, R"({"code":"rate_limited","message":"slow down"})",
       ServerApiError::rate_limited("slow down", 30)},
      {"error object wins over flat code", 404, {},
       R"({"error":{"code":"not_found","msg":"no friend"},"code":"rate_limited","message":"x"})",
       ServerApiError::of(K::FriendNotFound, "no friend")},
      {"unknown code", 409, {}, R"({"error":{"code":"key_chain_conflict","msg":"raced"}})",
       ServerApiError::server(409, "key_chain_conflict", "raced", {})},
      {"html page from a proxy", 502, {}, html,
       ServerApiError::server(502, "", "<html><head><title>502 Bad Gateway</title></head>", {})},
      {"error null and empty code", 500, {}, R"({"error":null,"code":"","message":"m"})",
       ServerApiError::server(500, "", R"({"error":null,"code":"","message":"m"})", {})},
      {"repeated member", 400, {}, R"({"code":"otp_expired","code":"otp_bad_code"})",
       ServerApiError::server(400, "", R"({"code":"otp_expired","code":"otp_bad_code"})", {})},
      {"member of the wrong type", 400, {}, R"({"code":5,"message":"m"})",
       ServerApiError::server(400, "", R"({"code":5,"message":"m"})", {})},
      {"error detail without msg", 400, {}, R"({"error":{"code":"otp_expired"}})",
       ServerApiError::server(400, "", R"({"error":{"code":"otp_expired"}})", {})},
      {"text after the value", 400, {}, R"({"code":"otp_expired"} x)",
       ServerApiError::server(400, "", R"({"code":"otp_expired"} x)", {})},
      {"not an object", 500, {}, R"(["otp_expired"])", ServerApiError::server(500, "", R"(["otp_expired"])", {})},
      {"empty body", 503, {}, "", ServerApiError::server(503, "", "", {})},
      {"invalid utf-8 replaced", 500, {}, "bad \xff byte", ServerApiError::server(500, "", "bad \xEF\xBF\xBD byte", {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_from_response(c.status, c.retry_after, c.body), c.want);
  }
}

TEST(ErrorEnvelope, CatalogueHintOnlyWhenItsRowNamesTheCode) {
  struct Case {
    const char* error_code;
    CatalogueHint hint;
    ErrorCode catalogue_code;
  };
  const Case cases[] = {
      {"E-5001", {true, 0x5001}, 0x5001},  // the row "errcode::not_found"
      {"E-5C19", {}, 0x5C09},              // a server row, for another code
      {"E-2601", {}, 0x5C09},              // a ServerApiError:: row
      {"e-5001", {}, 0x5C09},              // lower case
      {"E-05001", {}, 0x5C09},
      {"5001", {}, 0x5C09},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_code);
    const std::string body =
        std::string(R"({"error":{"code":"not_found","msg":"m"},"error_code":")") + c.error_code + "\"}";
    const ServerApiError e = error_from_response(404, {}, body);
    EXPECT_EQ(e.kind, K::FriendNotFound);
    EXPECT_EQ(e.hint, c.hint);
    EXPECT_EQ(server_api_error_catalog_key(e), c.catalogue_code);
  }
  const ServerApiError reset =
      error_from_response(409, {}, R"({"code":"account_reset","message":"m","error_code":"E-5C19"})");
  EXPECT_EQ(reset, ServerApiError::server(409, "account_reset", "m", {true, 0x5C19}));
  EXPECT_TRUE(server_error_has_code(reset.code, 0x5C19));
}

TEST(ErrorEnvelope, MessagesAreClippedByCharacters) {
  EXPECT_EQ(clip_server_message(std::string(300, 'a')), std::string(200, 'a'));
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(clip_server_message(accents), accents.substr(0, 400));
  EXPECT_EQ(clip_server_message("first\nsecond"), "first");
  EXPECT_EQ(clip_server_message("\nsecond"), "");
}

}  // namespace
}  // namespace qv::wires
