/*
 * Builds the requests and interprets the replies that the API operations share. One base request
 * gains a JSON body, signature headers or a different time limit, and is then sent on the JSON
 * client and reduced to a status or a JSON value. Failures travel back as values, and no call
 * changes the object.
 */
#include "core/wires/server_api/http_server_api.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/domain/canonical_json.h"
#include "core/platform/http/http_client_pool.h"
#include "core/wires/server_api/api_base_url.h"
#include "core/wires/server_api/api_exchange_internal.h"
#include "core/wires/server_api/signed_headers.h"

namespace qv::wires {

// The fallback copies the field json_client_, because the parameter json_client has been moved
// from by then. It works since json_client_ is declared before bulk_client_ and so is initialized
// first.
HttpServerApi::HttpServerApi(std::string base_url, std::shared_ptr<const platform::HttpClient> json_client,
                             std::shared_ptr<const platform::HttpClient> bulk_client, ServerApiTimings timings)
    : base_url_(std::move(base_url)),
      json_client_(std::move(json_client)),
      bulk_client_(bulk_client ? std::move(bulk_client) : json_client_),
      timings_(timings) {}

// The path is appended unescaped and with nothing between, so it must begin with "/" and hold
// arguments that are already percent-encoded.
platform::HttpRequest HttpServerApi::request(std::string_view method, const std::string& path) const {
  platform::HttpRequest r;
  r.method = std::string(method);
  r.url = base_url_ + path;
  r.body_cap = timings_.reply_body_cap;
  r.time_limit = timings_.json_total;
  return r;
}

platform::HttpRequest HttpServerApi::json_request(std::string_view method, const std::string& path,
                                                  const nlohmann::json& body) const {
  auto r = request(method, path);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = canonical_json(body);
  return r;
}

platform::HttpRequest HttpServerApi::signed_request(std::string_view method, const std::string& path,
                                                    const Sig& sig) const {
  auto r = request(method, path);
  // The timestamp comes from `sig`, not from a clock, because the header must match what the
  // caller signed.
  add_signed_headers(r, sig.device_id, sig.ts, sig.signature);
  return r;
}

// Changes the time limit only; the body cap stays. The caller must also pick the client, since
// status_of and json_of send on json_client_.
platform::HttpRequest HttpServerApi::bulk_request(std::string_view method, const std::string& path,
                                                  const Sig& sig) const {
  auto r = signed_request(method, path, sig);
  r.time_limit = timings_.bulk_total;
  return r;
}

ApiStatus HttpServerApi::status_of(const platform::HttpRequest& request) const {
  auto reply = detail::api_exchange(*json_client_, request);
  if (!reply) return api_fail(std::move(reply.error()));
  return detail::check_status(*reply);
}

ApiResult<nlohmann::json> HttpServerApi::json_of(const platform::HttpRequest& request) const {
  auto reply = detail::api_exchange(*json_client_, request);
  if (!reply) return api_fail(std::move(reply.error()));
  // The status is checked before the body is parsed, so an error reply is reported as the server's
  // error and not as malformed JSON.
  if (auto ok = detail::check_status(*reply); !ok) return api_fail(std::move(ok.error()));
  return detail::reply_json(reply->body);
}

ApiStatus HttpServerApi::send_json(std::string_view method, const std::string& path,
                                   const nlohmann::json& body) const {
  return status_of(json_request(method, path, body));
}

ApiResult<nlohmann::json> HttpServerApi::post_for_json(const std::string& path, const nlohmann::json& body) const {
  return json_of(json_request("POST", path, body));
}

ApiStatus HttpServerApi::send_signed(std::string_view method, const std::string& path, const Sig& sig) const {
  return status_of(signed_request(method, path, sig));
}

ApiResult<nlohmann::json> HttpServerApi::get_json(const std::string& path, const Sig& sig) const {
  return json_of(signed_request("GET", path, sig));
}

Result<std::shared_ptr<HttpServerApi>> build_http_server_api(std::string_view api_base_url, ServerApiTimings timings) {
  // Checked first, so a refused URL fails before the pool is asked for a client.
  auto base = checked_api_base_url(api_base_url);
  if (!base) return std::unexpected(std::move(base.error()));
  auto json = platform::pooled_http_client();
  if (!json) return std::unexpected(std::move(json.error()));
  auto bulk = platform::pooled_bulk_http_client();
  if (!bulk) return std::unexpected(std::move(bulk.error()));
  return std::make_shared<HttpServerApi>(std::move(*base), std::move(*json), std::move(*bulk), timings);
}

}  // namespace qv::wires
