/*
 * Carries a server call from building the request to typed values read out of the reply. A caller
 * builds a request, sends it with api_exchange, passes the reply to check_status, and only then
 * parses the body and picks members from it. These steps are not chained here, so the caller must
 * test each result before taking the next step. Failures travel as ServerApiError values, and
 * content that does not have the expected form is reported as Decode.
 */
#include "core/wires/server_api/api_exchange_internal.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/canonical_json.h"
#include "core/domain/strict_json.h"
#include "core/wires/server_api/error_envelope.h"
#include "core/wires/server_api/retry_after.h"
#include "core/wires/server_api/signed_headers.h"

namespace qv::wires::detail {

using platform::HttpFailureKind;

platform::HttpRequest json_request(std::string_view method, std::string url, const nlohmann::json& body) {
  platform::HttpRequest r;
  r.method = std::string(method);
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  // The canonical form fixes member order and spacing, so equal values give the same body text
  // however they were put together.
  r.body = canonical_json(body);
  return r;
}

// Nothing is signed here: the caller brings a finished signature, and this function only attaches
// it with the device id and time.
platform::HttpRequest header_signed_request(std::string_view method, std::string url, std::string_view device_id,
                                            std::int64_t ts, std::string_view signature) {
  platform::HttpRequest r;
  r.method = std::string(method);
  r.url = std::move(url);
  add_signed_headers(r, device_id, ts, signature);
  return r;
}

ApiResult<platform::HttpResponse> api_exchange(const platform::HttpClient& client,
                                               const platform::HttpRequest& request) {
  auto reply = client.send(request);
  if (reply) return std::move(*reply);
  // An oversized body means the server did answer but the reply cannot be used, so it counts as
  // Decode. Other client failures become Transport.
  const auto kind = reply.error().kind == HttpFailureKind::BodyTooLarge ? ServerApiErrorKind::Decode
                                                                        : ServerApiErrorKind::Transport;
  return api_fail(ServerApiError::of(kind, std::move(reply.error().text)));
}

std::optional<std::uint32_t> reply_retry_after(const platform::HttpResponse& reply) {
  return parse_retry_after(reply.header("Retry-After"));
}

// Success carries no value, so the caller goes on to read the body from the same reply. An error
// reply's body is consumed here as an envelope and should not reach the success readers.
ApiStatus check_status(const platform::HttpResponse& reply) {
  if (reply.is_success()) return {};
  return api_fail(error_from_response(reply.status, reply_retry_after(reply), reply.body));
}

ApiResult<nlohmann::json> reply_json(std::string_view body) {
  auto parsed = parse_strict_json(body);
  if (!parsed) return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, std::move(parsed.error())));
  return std::move(*parsed);
}

ApiResult<nlohmann::json> reply_object(std::string_view body) {
  auto parsed = reply_json(body);
  // A parse error skips this test and is returned with its own message. Text such as "[1]" parses
  // well and is refused only here.
  if (parsed && !parsed->is_object()) {
    return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, "expected a JSON object"));
  }
  return parsed;
}

// An empty string counts as present and is returned; only a missing member or another type is
// refused. On a value that is not an object, find yields end, so the error would say "missing
// member".
ApiResult<std::string> required_text(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, fmt::format("missing member \"{}\"", name)));
  }
  if (!it->is_string()) {
    return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, fmt::format("member \"{}\" is not a string", name)));
  }
  return it->get<std::string>();
}

ApiResult<std::int64_t> required_i64(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, fmt::format("missing member \"{}\"", name)));
  }
  // The JSON library holds non-negative integers as unsigned, so the upper bound needs its own
  // test: 9223372036854775807 passes and 9223372036854775808 is refused instead of turning
  // negative in the conversion. Values such as 1.0 are held as floating point and fail the first
  // test.
  const bool fits = it->is_number_integer() &&
                    (!it->is_number_unsigned() ||
                     it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) {
    return api_fail(ServerApiError::of(ServerApiErrorKind::Decode,
                                       fmt::format("member \"{}\" is not a signed 64-bit integer", name)));
  }
  return it->get<std::int64_t>();
}

ApiResult<bool> required_bool(const nlohmann::json& obj, std::string_view name) {
  auto m = required_member(obj, name);
  if (!m) return api_fail(std::move(m.error()));
  // No conversion takes place: 0, 1 and "true" are refused.
  if (!(*m)->is_boolean()) return decode_fail(fmt::format("member \"{}\" is not a boolean", name));
  return (*m)->get<bool>();
}

// The pointer leads into obj, so it is valid only while obj lives and is not changed. A member
// holding null counts as present.
ApiResult<const nlohmann::json*> required_member(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) return decode_fail(fmt::format("missing member \"{}\"", name));
  return &*it;
}

ApiStatus require_object(const nlohmann::json& value, std::string_view record) {
  if (value.is_object()) return {};
  return decode_fail(fmt::format("{}: expected a JSON object", record));
}

// Looks only for surplus members; a known one that is absent goes unnoticed, which is what the
// required_ readers are for. An empty object passes.
ApiStatus refuse_unknown_members(const nlohmann::json& obj, std::string_view record,
                                 std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : obj.items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string expected;
    // The list of known names is built only once a stranger is found. With "a" and "b" known, a
    // member "z" ends in "(expected a, b)".
    for (auto k : known) expected += (expected.empty() ? "" : ", ") + std::string(k);
    return decode_fail(fmt::format("unknown member \"{}\" in {} (expected {})", key, record, expected));
  }
  return {};
}

// Returning std::unexpected rather than a result lets functions with different value types return
// this directly.
std::unexpected<ServerApiError> decode_fail(std::string text) {
  return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, std::move(text)));
}

}  // namespace qv::wires::detail
