// The request pipeline every server operation shares: send on the client,
// read the reply under its cap, split success from error replies, and read
// reply JSON strictly. Private to the server link.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/platform/http/http_client.h"
#include "core/wires/server_api/server_api_error.h"

namespace qv::wires::detail {

// A request with a JSON body: compact, members sorted by key, with
// "Content-Type: application/json".
platform::HttpRequest json_request(std::string_view method, std::string url, const nlohmann::json& body);
// A request without a body, header-signed with X-Device-ID, X-Timestamp and X-Signature.
platform::HttpRequest header_signed_request(std::string_view method, std::string url, std::string_view device_id,
                                            std::int64_t ts, std::string_view signature);

// Sends `request`. A failure before or while reading the reply is Transport
// with the client's text; a body over the cap is Decode "response body exceeds
// the {} byte cap". Any status comes back as a reply.
ApiResult<platform::HttpResponse> api_exchange(const platform::HttpClient& client, const platform::HttpRequest& request);

// The reply's Retry-After, read leniently.
std::optional<std::uint32_t> reply_retry_after(const platform::HttpResponse& reply);

// Nothing for a 2xx reply; the error of its envelope otherwise (1xx and 3xx included).
ApiStatus check_status(const platform::HttpResponse& reply);

// The body as one JSON object (repeated members and nesting beyond 128
// refused), or Decode with the reader's message ("expected a JSON object" for
// any other value).
ApiResult<nlohmann::json> reply_object(std::string_view body);
// The body as any one JSON value, or Decode with the reader's message.
ApiResult<nlohmann::json> reply_json(std::string_view body);

// Strict members of a reply object: present and of the right type, or Decode.
ApiResult<std::string> required_text(const nlohmann::json& obj, std::string_view name);
// A JSON integer that fits signed 64 bits (no fraction, no exponent form).
ApiResult<std::int64_t> required_i64(const nlohmann::json& obj, std::string_view name);
ApiResult<bool> required_bool(const nlohmann::json& obj, std::string_view name);
// The member `name` whatever its type, or Decode "missing member".
ApiResult<const nlohmann::json*> required_member(const nlohmann::json& obj, std::string_view name);
// Decode "{record}: expected a JSON object" unless `value` is one.
ApiStatus require_object(const nlohmann::json& value, std::string_view record);
// Decode "unknown member \"{k}\" in {record} (expected {a, b, ...})" for the
// first member of `obj` not in `known`.
ApiStatus refuse_unknown_members(const nlohmann::json& obj, std::string_view record,
                                 std::initializer_list<std::string_view> known);
// Decode with `text`.
std::unexpected<ServerApiError> decode_fail(std::string text);

}  // namespace qv::wires::detail
