/*
 * Runs HttpServerApi against a scripted client, so no network is involved. A test sets a reply or
 * a failure with answer(), makes a call, and then checks either the request that last() returns or
 * the result the call gave. One answer can serve several calls in a row, which some tests use to
 * put two operations through the same reply. Behaviour with many variants is laid out as tables,
 * traced by name or body.
 */
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/sync/sync_fields.h"

#include <gtest/gtest.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "core/wires/server_api/scripted_http_client_internal.h"

namespace qv::wires {
namespace {

using K = ServerApiErrorKind;
using platform::HttpFailure;
using platform::HttpFailureKind;
using platform::HttpRequest;
using platform::HttpResponse;

using qv::wires::testing::header_of;
using qv::wires::testing::ScriptedHttpClient;

HttpResponse reply(std::uint16_t status, std::string body, std::vector<platform::HttpHeader> headers = {}) {
  return ScriptedHttpClient::reply(status, std::move(body), std::move(headers));
}

// The client is shared between the fixture and the API, so the test can script and inspect it
// while the API sends through it. client_ must stay declared before api_, whose constructor
// receives it.
class HttpServerApiTest : public ::testing::Test {
 protected:
  // No bulk client is given, so the API would use the scripted client for bulk transfers as well.
  HttpServerApiTest() : client_(std::make_shared<ScriptedHttpClient>()), api_("https://api.example", client_) {}
  void answer(std::expected<HttpResponse, HttpFailure> a) { client_->answer(std::move(a)); }
  HttpRequest last() const { return client_->last(); }

  std::shared_ptr<ScriptedHttpClient> client_;
  HttpServerApi api_;
};

TEST_F(HttpServerApiTest, RequestsGoOutInTheirForms) {
  answer(reply(200, R"({"account_id":"acct"})"));
  ASSERT_TRUE(api_.api_create_account("cHVi").has_value());
  EXPECT_EQ(last().method, "POST");
  EXPECT_EQ(last().url, "https://api.example/api/v1/accounts");
  EXPECT_EQ(header_of(last(), "Content-Type"), "application/json");
  EXPECT_EQ(last().body, R"({"account_pubkey":"cHVi"})");

  answer(reply(201, R"({"roster_version":4})"));
  // The enrolment time needs more than 32 bits, so the body below also shows that it is written in
  // full as an integer.
  DeviceCert cert{{"acct", "dev", "cHVi", 1700000000000, "Desk", "desktop", 1}, "c2ln"};
  ASSERT_TRUE(api_.api_register_device("acct", cert).has_value());
  EXPECT_EQ(last().url, "https://api.example/api/v1/accounts/acct/devices");
  EXPECT_EQ(last().body,
            R"({"payload":{"account_id":"acct","device_id":"dev","device_pubkey":"cHVi","enrolled_at":1700000000000,)"
            R"("name":"Desk","type":"desktop","v":1},"sig":"c2ln"})");

  // The caller's signed body goes out unchanged, members sorted.
  const nlohmann::json chain = {{"ts", 5}, {"sig", "s"}, {"link", {{"v", 1}}}, {"device_id", "dev"}};
  // The 201 reply set above still answers here; both operations read "roster_version" from it.
  ASSERT_TRUE(api_.api_post_key_chain("acct", chain).has_value());
  EXPECT_EQ(last().url, "https://api.example/api/v1/accounts/acct/key-chain");
  EXPECT_EQ(last().body, R"({"device_id":"dev","link":{"v":1},"sig":"s","ts":5})");

  answer(reply(200, "{}"));
  // A null value must go out as "value":null and not be dropped, and a negative time must keep its
  // sign. The signature and the writer appear once beside the list, not in each field.
  const SyncFieldPut fields[] = {{"profile.name", "Ann", 3, 1700000000000}, {"contacts", nullptr, 1, -2}};
  ASSERT_TRUE(api_.api_put_sync_fields("acct", "dev", "c2ln", fields).has_value());
  EXPECT_EQ(last().method, "PUT");
  EXPECT_EQ(last().url, "https://api.example/api/v1/sync/acct/fields");
  EXPECT_EQ(last().body,
            R"({"fields":[{"field":"profile.name","revision":3,"updated_at":1700000000000,"value":"Ann"},)"
            R"({"field":"contacts","revision":1,"updated_at":-2,"value":null}],"sig":"c2ln","writer_device_id":"dev"})");

  answer(reply(200, R"({"fields":[]})"));
  ASSERT_TRUE(api_.api_get_sync_fields("acct", {"dev", -7, "c2ln"}).has_value());
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().url, "https://api.example/api/v1/sync/acct/fields");
  // A GET has no body at all, which is not the same as an empty one.
  EXPECT_FALSE(last().body.has_value());
  EXPECT_EQ(header_of(last(), "X-Device-ID"), "dev");
  // The signed timestamp is sent as plain decimal text, sign included.
  EXPECT_EQ(header_of(last(), "X-Timestamp"), "-7");
  EXPECT_EQ(header_of(last(), "X-Signature"), "c2ln");
}

TEST_F(HttpServerApiTest, PathArgumentsStayOneSegment) {
  answer(reply(200, R"({"roster_version":1})"));
  // A "%" in an argument becomes "%25", so an argument is never taken as already encoded.
  ASSERT_TRUE(api_.api_post_key_chain("a/b?c#d e%", nlohmann::json::object()).has_value());
  EXPECT_EQ(last().url, "https://api.example/api/v1/accounts/a%2Fb%3Fc%23d%20e%25/key-chain");
  (void)api_.api_get_sync_fields("../x", {"d", 1, "s"});
  // The dots stay as they are; escaping the slash is what keeps "../x" inside its own segment.
  EXPECT_EQ(last().url, "https://api.example/api/v1/sync/..%2Fx/fields");
}

TEST_F(HttpServerApiTest, RecordRepliesAreReadStrictly) {
  struct Case {
    const char* name;
    HttpResponse reply;
    std::optional<std::int64_t> version;  // nullopt: a Decode error
  };
  // Some refusals are easy to loosen by accident: 3.0 is refused although it is whole,
  // 9223372036854775808 is one above the 64-bit maximum, and a repeated member is an error where
  // an ordinary parse would keep one of the two. Unknown members such as "extra" are ignored.
  const Case cases[] = {
      {"201", reply(201, R"({"roster_version":7,"extra":true})"), 7},
      {"negative", reply(200, R"({"roster_version":-1})"), -1},
      {"204 empty", reply(204, ""), std::nullopt},
      {"fraction", reply(200, R"({"roster_version":3.0})"), std::nullopt},
      {"above i64", reply(200, R"({"roster_version":9223372036854775808})"), std::nullopt},
      {"text", reply(200, R"({"roster_version":"3"})"), std::nullopt},
      {"missing", reply(200, R"({"version":3})"), std::nullopt},
      {"repeated", reply(200, R"({"roster_version":3,"roster_version":4})"), std::nullopt},
      {"array", reply(200, R"([3])"), std::nullopt},
  };
  // An empty certificate is enough, since the scripted reply alone decides the outcome.
  const DeviceCert cert{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    // Both calls are made while the list is built, before the loop body runs, so they see the same
    // answer.
    for (auto r : {api_.api_register_device("a", cert), api_.api_post_key_chain("a", nlohmann::json::object())}) {
      if (c.version) {
        ASSERT_TRUE(r.has_value()) << server_api_error_text(r.error());
        EXPECT_EQ(*r, *c.version);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, K::Decode) << server_api_error_text(r.error());
      }
    }
  }
  answer(reply(200, R"({"account_id":5})"));
  auto bad_account = api_.api_create_account("k");
  ASSERT_FALSE(bad_account.has_value());
  // The whole error is compared, so the text must name the member at fault.
  EXPECT_EQ(bad_account.error(), ServerApiError::of(K::Decode, "member \"account_id\" is not a string"));
}

TEST_F(HttpServerApiTest, FailuresAndErrorReplies) {
  // No reply arrived at all: the client's own text is passed on unchanged under Transport.
  answer(std::unexpected(HttpFailure{HttpFailureKind::Request, "Connection refused (connect) at https://api.example"}));
  auto refused = api_.api_create_account("k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ServerApiError::of(K::Transport, "Connection refused (connect) at https://api.example"));

  // An oversized body counts as Decode, not Transport, because the server did answer.
  answer(std::unexpected(HttpFailure{HttpFailureKind::BodyTooLarge, "response body exceeds the 4194304 byte cap"}));
  auto big = api_.api_put_sync_fields("a", "d", "s", {});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), ServerApiError::of(K::Decode, "response body exceeds the 4194304 byte cap"));

  // The blanks around 12 must be trimmed before the number is read.
  answer(reply(429, R"({"error":{"code":"rate_limited","msg":"slow"}})", {{"Retry-After", " 12 "}}));
  auto limited = api_.api_register_device("a", DeviceCert{});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), ServerApiError::rate_limited("slow", 12));

  // A redirect is not followed: it is reported as a Server error with its status, and Location
  // plays no part.
  answer(reply(302, "", {{"Location", "https://elsewhere.example/"}}));
  auto moved = api_.api_create_account("k");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), ServerApiError::server(302, "", "", {}));
}

TEST_F(HttpServerApiTest, SyncWriteReplyMustBeJson) {
  // A 204 is a success status, yet the write still fails because an empty body is not JSON.
  answer(reply(204, ""));
  auto empty = api_.api_put_sync_fields("a", "d", "s", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, K::Decode);
  answer(reply(200, "{}"));
  EXPECT_TRUE(api_.api_put_sync_fields("a", "d", "s", {}).has_value());
  // The content does not matter as long as it parses: an array passes just as an object does.
  answer(reply(200, "[1, 2]"));
  EXPECT_TRUE(api_.api_put_sync_fields("a", "d", "s", {}).has_value());
}

TEST_F(HttpServerApiTest, SyncReadKeepsValuesAndRefusesIncompleteFields) {
  // Covers what a reader could lose: a null value that is present, nested nulls, negative numbers,
  // and an unknown member "more" that must be ignored.
  answer(reply(200, R"({"fields":[
      {"field":"a","value":null,"revision":1,"updated_at":2,"writer":"w1"},
      {"field":"b","value":{"k":[1,{"x":null}]},"revision":-3,"updated_at":-4,"writer":"w2","more":1},
      {"field":"c","value":[true,"s"],"revision":5,"updated_at":6,"writer":"w3"}]})"));
  auto fields = api_.api_get_sync_fields("acct", {"dev", 1, "s"});
  ASSERT_TRUE(fields.has_value()) << server_api_error_text(fields.error());
  const std::vector<SyncField> want = {
      {"a", nullptr, 1, 2, "w1"},
      {"b", nlohmann::json::parse(R"({"k":[1,{"x":null}]})"), -3, -4, "w2"},
      {"c", nlohmann::json::parse(R"([true,"s"])"), 5, 6, "w3"},
  };
  // Comparing whole vectors also checks that the fields keep the reply's order.
  EXPECT_EQ(fields->fields, want);

  // Each body has one flaw: no writer, no value, a fractional revision, a repeated value, "fields"
  // as an object, and no "fields" at all. A missing value is refused, whereas the null above is
  // accepted.
  for (std::string_view body : {
           R"({"fields":[{"field":"a","value":1,"revision":1,"updated_at":2}]})",
           R"({"fields":[{"field":"a","revision":1,"updated_at":2,"writer":"w"}]})",
           R"({"fields":[{"field":"a","value":1,"revision":1.5,"updated_at":2,"writer":"w"}]})",
           R"({"fields":[{"field":"a","value":1,"value":2,"revision":1,"updated_at":2,"writer":"w"}]})",
           R"({"fields":{}})",
           R"({})",
       }) {
    SCOPED_TRACE(body);
    answer(reply(200, std::string(body)));
    auto r = api_.api_get_sync_fields("acct", {"dev", 1, "s"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, K::Decode);
  }
}

TEST_F(HttpServerApiTest, StaleRefusalWithADateBecomesClockSkew) {
  // Both refusals carry the same code and differ only in the message, so it is the message that
  // marks a request as stale.
  const std::string stale = R"({"error":{"code":"bad_signature","msg":"timestamp stale"}})";
  const std::string other = R"({"error":{"code":"bad_signature","msg":"signature mismatch"}})";
  const platform::HttpHeader date{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"};
  struct Case {
    const char* name;
    HttpResponse reply;
    ServerApiError want;
  };
  // ClockSkew needs three things together: status 401, the stale message and a readable date.
  // Taking one away leaves the ordinary error. The expected time is 19723 days after 1970-01-01,
  // and 19723 * 86400 = 1704067200.
  const Case cases[] = {
      {"stale with date", reply(401, stale, {date}), ServerApiError::clock_skew(1'704'067'200)},
      {"stale without date", reply(401, stale), ServerApiError::of(K::AuthFailed, "timestamp stale")},
      {"stale with unreadable date", reply(401, stale, {{"Date", "yesterday"}}),
       ServerApiError::of(K::AuthFailed, "timestamp stale")},
      {"other refusal with date", reply(401, other, {date}), ServerApiError::of(K::AuthFailed, "signature mismatch")},
      {"stale but not an auth refusal", reply(403, stale, {date}),
       ServerApiError::server(403, "bad_signature", "timestamp stale", {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    auto r = api_.api_get_sync_fields("acct", {"dev", 1, "s"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
}

}  // namespace
}  // namespace qv::wires
