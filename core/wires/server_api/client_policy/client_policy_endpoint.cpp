// The client policy operation of HttpServerApi and the strict reader of its reply.
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/wires/server_api/api_exchange_internal.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/client_policy/client_policy_body.h"
#include "core/wires/server_api/http_server_api.h"

namespace qv::wires {
namespace client_policy_detail {

// The platform name serves only the error text, which reads for example "ios.requiredBelow". An
// absent member gives 0, but an explicit null is refused, unlike null for a whole platform.
ApiResult<std::uint32_t> threshold(const nlohmann::json& obj, std::string_view platform, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) return 0u;
  // Negative numbers, fractions and text are not held as unsigned and fail the first test, which
  // also guards the read after it. 4294967295 passes and 4294967296 does not, so the later
  // narrowing cast loses nothing.
  const bool fits = it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
  if (!fits) {
    return detail::decode_fail("member \"" + std::string(platform) + "." + std::string(name) +
                               "\" is not an integer from 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// There are three outcomes: an error, success with an empty optional when the platform is absent
// or null, and success with thresholds. An empty object is the last kind, with both values 0.
ApiResult<std::optional<Thresholds>> platform_thresholds(const nlohmann::json& body, std::string_view platform) {
  auto it = body.find(platform);
  if (it == body.end() || it->is_null()) return std::optional<Thresholds>();
  if (!it->is_object()) return detail::decode_fail("member \"" + std::string(platform) + "\" is not an object");
  auto available = threshold(*it, platform, "availableBelow");
  if (!available) return api_fail(std::move(available.error()));
  auto required = threshold(*it, platform, "requiredBelow");
  if (!required) return api_fail(std::move(required.error()));
  return std::optional<Thresholds>(Thresholds{*available, *required});
}

}  // namespace client_policy_detail

// One malformed platform fails the whole body, so a caller never gets half a policy. When both are
// bad, the error for "ios" is the one reported.
ApiResult<ClientPolicyBody> read_client_policy_body(std::string_view body) {
  auto obj = detail::reply_object(body);
  if (!obj) return api_fail(std::move(obj.error()));
  ClientPolicyBody out;
  auto ios = client_policy_detail::platform_thresholds(*obj, "ios");
  if (!ios) return api_fail(std::move(ios.error()));
  auto android = client_policy_detail::platform_thresholds(*obj, "android");
  if (!android) return api_fail(std::move(android.error()));
  out.ios = *ios;
  out.android = *android;
  return out;
}

// The status is checked before the body is read, because an error reply carries an envelope that
// the lenient handling of absent members could otherwise take for an empty policy.
ApiResult<ClientPolicyBody> HttpServerApi::fetch_client_policy() const {
  auto reply = detail::api_exchange(*json_client_, request("GET", client_policy_path()));
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = detail::check_status(*reply); !ok) return api_fail(std::move(ok.error()));
  return read_client_policy_body(reply->body);
}

}  // namespace qv::wires
