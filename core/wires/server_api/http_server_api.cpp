#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/sync_fields.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/platform/http/http_client_pool.h"
#include "core/wires/server_api/api_base_url.h"
#include "core/wires/server_api/api_exchange_internal.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/http_date.h"

namespace qv::wires {

using detail::api_exchange;
using detail::check_status;
using detail::reply_object;

namespace {

// Sends `request` and reads the one required member of the reply record.
template <class T, class Read>
ApiResult<T> exchange_for_member(const platform::HttpClient& client, const platform::HttpRequest& request,
                                 std::string_view member, Read read) {
  auto reply = api_exchange(client, request);
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = check_status(*reply); !ok) return api_fail(std::move(ok.error()));
  auto obj = reply_object(reply->body);
  if (!obj) return api_fail(std::move(obj.error()));
  return read(*obj, member);
}

ApiResult<std::vector<SyncField>> read_sync_fields(std::string_view body) {
  auto obj = reply_object(body);
  if (!obj) return api_fail(std::move(obj.error()));
  auto fields = obj->find("fields");
  if (fields == obj->end()) return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, "missing member \"fields\""));
  if (!fields->is_array()) {
    return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, "member \"fields\" is not an array"));
  }
  std::vector<SyncField> out;
  out.reserve(fields->size());
  for (const auto& f : *fields) {
    if (!f.is_object()) return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, "a field is not an object"));
    SyncField row;
    auto field = detail::required_text(f, "field");
    auto revision = detail::required_i64(f, "revision");
    auto updated_at = detail::required_i64(f, "updated_at");
    auto writer = detail::required_text(f, "writer");
    if (!field) return api_fail(std::move(field.error()));
    if (!revision) return api_fail(std::move(revision.error()));
    if (!updated_at) return api_fail(std::move(updated_at.error()));
    if (!writer) return api_fail(std::move(writer.error()));
    auto value = f.find("value");
    if (value == f.end()) return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, "missing member \"value\""));
    row.field = std::move(*field);
    row.value = *value;
    row.revision = *revision;
    row.updated_at = *updated_at;
    row.writer = std::move(*writer);
    out.push_back(std::move(row));
  }
  return out;
}

ApiResult<DeviceCert> read_served_device(const nlohmann::json& d) {
  auto bad = [](std::string what) { return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, std::move(what))); };
  if (!d.is_object()) return bad("a device is not an object");
  auto payload = d.find("payload");
  if (payload == d.end() || !payload->is_object()) return bad("a device has no \"payload\" object");
  DeviceCert c;
  auto sig = detail::required_text(d, "sig");
  auto account = detail::required_text(*payload, "account_id");
  auto device = detail::required_text(*payload, "device_id");
  auto pubkey = detail::required_text(*payload, "device_pubkey");
  auto enrolled = detail::required_i64(*payload, "enrolled_at");
  auto name = detail::required_text(*payload, "name");
  auto type = detail::required_text(*payload, "type");
  auto v = detail::required_i64(*payload, "v");
  for (const auto* e : {&sig, &account, &device, &pubkey, &name, &type}) {
    if (!*e) return api_fail(std::move(e->error()));
  }
  if (!enrolled) return api_fail(std::move(enrolled.error()));
  if (!v) return api_fail(std::move(v.error()));
  c.sig = std::move(*sig);
  c.payload = CertPayload{std::move(*account), std::move(*device), std::move(*pubkey), *enrolled, std::move(*name),
                          std::move(*type), *v};
  return c;
}

ApiResult<ServedAccountRoster> read_served_roster(std::string_view body) {
  auto obj = reply_object(body);
  if (!obj) return api_fail(std::move(obj.error()));
  ServedAccountRoster r;
  auto version = detail::required_i64(*obj, "version");
  auto genesis = detail::required_text(*obj, "genesis_pubkey");
  if (!version) return api_fail(std::move(version.error()));
  if (!genesis) return api_fail(std::move(genesis.error()));
  r.version = *version;
  r.genesis_pubkey = std::move(*genesis);
  for (const char* list : {"devices", "key_chain"}) {
    auto it = obj->find(list);
    if (it == obj->end() || !it->is_array()) {
      return api_fail(ServerApiError::of(ServerApiErrorKind::Decode, fmt::format("member \"{}\" is not an array", list)));
    }
  }
  for (const auto& d : (*obj)["devices"]) {
    auto c = read_served_device(d);
    if (!c) return api_fail(std::move(c.error()));
    r.devices.push_back(std::move(*c));
  }
  for (const auto& link : (*obj)["key_chain"]) r.key_chain.push_back(link.dump());
  return r;
}

}  // namespace

HttpServerApi::HttpServerApi(std::string base_url, std::shared_ptr<const platform::HttpClient> json_client)
    : base_url_(std::move(base_url)), json_client_(std::move(json_client)) {}

ApiResult<std::string> HttpServerApi::api_create_account(std::string_view account_pubkey) const {
  const nlohmann::json body = {{"account_pubkey", account_pubkey}};
  return exchange_for_member<std::string>(*json_client_, detail::json_request("POST", url(accounts_path()), body),
                                          "account_id", detail::required_text);
}

ApiResult<std::int64_t> HttpServerApi::api_register_device(std::string_view account_id, const DeviceCert& cert) const {
  const nlohmann::json body = {{"payload", cert_payload_json(cert.payload)}, {"sig", cert.sig}};
  return exchange_for_member<std::int64_t>(
      *json_client_, detail::json_request("POST", url(account_devices_path(account_id)), body), "roster_version",
      detail::required_i64);
}

ApiResult<std::int64_t> HttpServerApi::api_post_key_chain(std::string_view account_id,
                                                          const nlohmann::json& body) const {
  return exchange_for_member<std::int64_t>(
      *json_client_, detail::json_request("POST", url(key_chain_path(account_id)), body), "roster_version",
      detail::required_i64);
}

ApiStatus HttpServerApi::api_put_sync_fields(std::string_view account_id, std::string_view writer_device_id,
                                             std::string_view sig, std::span<const SyncFieldPut> fields) const {
  const nlohmann::json body = sync_fields_put_body(fields, sig, writer_device_id);
  auto reply = api_exchange(*json_client_, detail::json_request("PUT", url(sync_fields_path(account_id)), body));
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = check_status(*reply); !ok) return ok;
  if (auto json = detail::reply_json(reply->body); !json) return api_fail(std::move(json.error()));
  return {};
}

ApiResult<std::vector<SyncField>> HttpServerApi::api_get_sync_fields(std::string_view account_id,
                                                                     std::string_view device_id, std::int64_t ts,
                                                                     std::string_view signature) const {
  auto reply = api_exchange(
      *json_client_, detail::header_signed_request("GET", url(sync_fields_path(account_id)), device_id, ts, signature));
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = check_status(*reply); !ok) {
    ServerApiError e = std::move(ok.error());
    if (e.kind == ServerApiErrorKind::AuthFailed && e.message.find("stale") != std::string::npos) {
      if (auto date = reply->header("Date")) {
        if (auto server_time = parse_http_date_secs(*date)) return api_fail(ServerApiError::clock_skew(*server_time));
      }
    }
    return api_fail(std::move(e));
  }
  return read_sync_fields(reply->body);
}

ApiResult<ServedAccountRoster> HttpServerApi::api_get_roster(std::string_view account_id, std::string_view device_id,
                                                             std::int64_t ts, std::string_view signature) const {
  auto reply = api_exchange(
      *json_client_, detail::header_signed_request("GET", url(account_roster_path(account_id)), device_id, ts, signature));
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = check_status(*reply); !ok) return api_fail(std::move(ok.error()));
  return read_served_roster(reply->body);
}

Result<HttpServerApi> build_http_server_api(std::string_view api_base_url) {
  auto base = checked_api_base_url(api_base_url);
  if (!base) return std::unexpected(std::move(base.error()));
  auto client = platform::pooled_http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return HttpServerApi(std::move(*base), std::move(*client));
}

}  // namespace qv::wires
