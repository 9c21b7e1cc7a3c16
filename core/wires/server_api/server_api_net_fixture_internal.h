// Tests only: the test account server with two provisioned accounts (a and b,
// one device each) and the signing a caller of the server API does, in each
// of the ways a call can be signed wrongly, for the families' net tables.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/canonical_json.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/request_contract.h"
#include "core/platform/clocks.h"
#include "core/wires/server_api/directory/directory_records.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/server_test_account_internal.h"
#include "core/wires/server_api/signed_body.h"
#include "testing/account_server.h"

namespace qv::wires::testing {

// How a row's call is signed.
enum class Signing { Good, OtherPath, OtherTs, Unsigned };

inline const char* signing_name(Signing s) {
  switch (s) {
    case Signing::Good: return "good";
    case Signing::OtherPath: return "signed for another path";
    case Signing::OtherTs: return "signed for another ts";
    case Signing::Unsigned: return "unsigned";
  }
  return "?";
}

class ServerApiNetFixture : public ::testing::Test {
 public:
  void SetUp() override {
    auto s = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    auto api = build_http_server_api(server_->base_url());
    ASSERT_TRUE(api.has_value()) << api.error().text;
    api_ = std::move(*api);
    ASSERT_TRUE(provision(*api_, a_));
    ASSERT_TRUE(provision(*api_, b_));
  }

  static std::int64_t now() { return static_cast<std::int64_t>(unix_now_secs()); }

  // The three headers of `who`'s device for `method` and `path` (the body
  // digest of an upload in `digest`), signed as `how` says. The texts live
  // as long as the fixture.
  HeaderSignature header_sig(const TestAccount& who, std::string_view method, std::string_view path, Signing how,
                             std::string_view digest = "") {
    const std::int64_t ts = now();
    if (how == Signing::Unsigned) return {keep(""), ts, keep("")};
    const std::string signed_path = how == Signing::OtherPath ? std::string(path) + "/x" : std::string(path);
    const std::int64_t signed_ts = how == Signing::OtherTs ? ts + 1 : ts;
    const std::string contract = request_contract_with_body(who.id, method, signed_path, signed_ts, digest);
    return {keep(who.device.id), ts,
            keep(crypto::ed25519_sign_b64(crypto::as_bytes(contract), who.device.key.seed.key()))};
  }

  // `fields` with "device_id", "ts" and "sig" of `who`'s device, signed as `how` says.
  nlohmann::json body_sig(const TestAccount& who, std::string_view method, std::string_view path,
                          nlohmann::json fields, Signing how) {
    return body_sig(who.id, who.device, method, path, std::move(fields), how);
  }
  nlohmann::json body_sig(std::string_view account_id, const TestDevice& device, std::string_view method,
                          std::string_view path, nlohmann::json fields, Signing how) {
    if (how == Signing::Unsigned) return fields;
    const std::int64_t ts = now();
    const BodySigner signer{account_id, device.id, device.key.seed.key()};
    const std::string signed_path = how == Signing::OtherPath ? std::string(path) + "/x" : std::string(path);
    auto body = sign_request_body(std::move(fields), signer, method, signed_path, how == Signing::OtherTs ? ts + 1 : ts);
    body["ts"] = ts;
    return body;
  }

  // The account key's proof over the canonical JSON of `statement`.
  static std::string account_proof(const TestAccount& who, const nlohmann::json& statement) {
    return crypto::ed25519_sign_b64(crypto::as_bytes(canonical_json(statement)), who.key.seed.key());
  }

  // The last one-time code the server sent to `handle`.
  std::string otp_of(std::string_view handle) const {
    auto r = server_->get_json("/_test/otp?handle=" + form_urlencode(handle));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? r->value("code", "") : "";
  }

  // Verifies `handle` for `who` through the API itself.
  ::testing::AssertionResult verify_handle(const TestAccount& who, std::string_view handle) {
    if (auto r = api_->api_request_verify_otp(handle); !r) {
      return ::testing::AssertionFailure() << server_api_error_text(r.error());
    }
    const auto proof = account_proof(who, {{"account_id", who.id}, {"handle", handle}, {"purpose", "verify"}, {"v", 1}});
    if (auto r = api_->api_verify_otp(handle, otp_of(handle), who.id, proof); !r) {
      return ::testing::AssertionFailure() << server_api_error_text(r.error());
    }
    return ::testing::AssertionSuccess();
  }

  // The refusal a call signed as `how` must get: none for a good call,
  // AuthFailed for a signature over anything else, Server 401 "unauthorized"
  // for an unsigned call.
  static void expect_signing_outcome(const ApiStatus& r, Signing how) {
    SCOPED_TRACE(signing_name(how));
    switch (how) {
      case Signing::Good:
        EXPECT_TRUE(r.has_value()) << server_api_error_text(r.error());
        return;
      case Signing::OtherPath:
      case Signing::OtherTs:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ServerApiErrorKind::AuthFailed) << server_api_error_text(r.error());
        EXPECT_EQ(r.error().message.find("does not verify") != std::string::npos ||
                      r.error().message.find("did not sign") != std::string::npos,
                  true)
            << r.error().message;
        return;
      case Signing::Unsigned:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ServerApiErrorKind::Server);
        EXPECT_TRUE(server_api_error_text(r.error()).starts_with("server error 401 (unauthorized): "))
            << server_api_error_text(r.error());
        return;
    }
  }

  template <class T>
  static ApiStatus status_of(const ApiResult<T>& r) {
    if (r) return {};
    return api_fail(r.error());
  }

  std::string_view keep(std::string text) { return texts_.emplace_back(std::move(text)); }

  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<HttpServerApi> api_;
  TestAccount a_;
  TestAccount b_;
  std::deque<std::string> texts_;
};

inline constexpr Signing kAllSignings[] = {Signing::OtherPath, Signing::OtherTs, Signing::Unsigned, Signing::Good};

// One operation, called once per way of signing it; a good call checks its
// own reply.
struct SignedRow {
  const char* name;
  std::function<ApiStatus(Signing)> call;
};

inline void run_signed_rows(std::span<const SignedRow> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (Signing how : kAllSignings) ServerApiNetFixture::expect_signing_outcome(row.call(how), how);
  }
}

}  // namespace qv::wires::testing
