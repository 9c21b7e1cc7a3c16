// The account, device and roster operations of HttpServerApi, and the strict
// readers of their replies.
#include <utility>

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/wires/server_api/accounts/account_records.h"
#include "core/wires/server_api/api_exchange_internal.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/http_server_api.h"

namespace qv::wires {
namespace account_endpoints_detail {

using detail::decode_fail;

ApiResult<RosterHandle> read_roster_handle(const nlohmann::json& v) {
  if (auto ok = detail::require_object(v, "RosterHandleDto"); !ok) return api_fail(std::move(ok.error()));
  RosterHandle h;
  auto handle = detail::required_text(v, "handle");
  if (!handle) return api_fail(std::move(handle.error()));
  auto kind = detail::required_text(v, "kind");
  if (!kind) return api_fail(std::move(kind.error()));
  h.handle = std::move(*handle);
  h.kind = std::move(*kind);
  if (v.contains("primary")) {
    auto primary = detail::required_bool(v, "primary");
    if (!primary) return api_fail(std::move(primary.error()));
    h.primary = *primary;
  }
  return h;
}

// An optional member that may also be null: none for both.
ApiResult<const nlohmann::json*> nullable_member(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

ApiResult<const nlohmann::json*> required_array(const nlohmann::json& obj, std::string_view name) {
  auto m = detail::required_member(obj, name);
  if (!m) return m;
  if (!(*m)->is_array()) return decode_fail("member \"" + std::string(name) + "\" is not an array");
  return m;
}

std::vector<nlohmann::json> elements(const nlohmann::json& array) { return {array.begin(), array.end()}; }

}  // namespace account_endpoints_detail

std::vector<std::string> split_tables_purged(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    const auto first = piece.find_first_not_of(kBlank);
    if (first != std::string_view::npos) {
      piece = piece.substr(first, piece.find_last_not_of(kBlank) - first + 1);
      out.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

ApiResult<RosterResp> read_roster_resp(std::string_view body) {
  using namespace account_endpoints_detail;
  auto obj = detail::reply_object(body);
  if (!obj) return api_fail(std::move(obj.error()));
  RosterResp r;
  auto version = detail::required_i64(*obj, "version");
  if (!version) return api_fail(std::move(version.error()));
  r.version = *version;
  auto devices = required_array(*obj, "devices");
  if (!devices) return api_fail(std::move(devices.error()));
  auto revocations = required_array(*obj, "revocations");
  if (!revocations) return api_fail(std::move(revocations.error()));
  auto certs = parse_device_certs(elements(**devices));
  if (!certs) return api_fail(std::move(certs.error()));
  r.devices = std::move(*certs);
  auto revs = parse_revocations(elements(**revocations));
  if (!revs) return api_fail(std::move(revs.error()));
  r.revocations = std::move(*revs);
  if (auto it = obj->find("handles"); it != obj->end()) {
    if (!it->is_array()) return decode_fail("member \"handles\" is not an array");
    for (const auto& h : *it) {
      auto handle = read_roster_handle(h);
      if (!handle) return api_fail(std::move(handle.error()));
      r.handles.push_back(std::move(*handle));
    }
  }
  auto genesis = nullable_member(*obj, "genesis_pubkey");
  auto chain = nullable_member(*obj, "key_chain");
  if (*genesis && !(*genesis)->is_string()) return decode_fail("member \"genesis_pubkey\" is not a string");
  if (*chain && !(*chain)->is_array()) return decode_fail("member \"key_chain\" is not an array");
  std::optional<std::string> genesis_text;
  if (*genesis) genesis_text = (*genesis)->get<std::string>();
  std::optional<std::vector<nlohmann::json>> links;
  if (*chain) links = elements(**chain);
  r.key_chain = parse_served_key_chain(genesis_text, links);
  return r;
}

ApiResult<DeletionResp> read_deletion_resp(std::string_view body) {
  auto obj = detail::reply_object(body);
  if (!obj) return api_fail(std::move(obj.error()));
  auto receipt = detail::required_text(*obj, "receipt_id");
  if (!receipt) return api_fail(std::move(receipt.error()));
  auto deleted_at = detail::required_i64(*obj, "deleted_at");
  if (!deleted_at) return api_fail(std::move(deleted_at.error()));
  DeletionResp d{std::move(*receipt), *deleted_at, {}};
  if (obj->contains("tables_purged")) {
    auto tables = detail::required_text(*obj, "tables_purged");
    if (!tables) return api_fail(std::move(tables.error()));
    d.tables_purged = split_tables_purged(*tables);
  }
  return d;
}

ApiResult<std::int64_t> HttpServerApi::roster_version_of(const platform::HttpRequest& request) const {
  auto reply = detail::api_exchange(*json_client_, request);
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = detail::check_status(*reply); !ok) return api_fail(std::move(ok.error()));
  auto obj = detail::reply_object(reply->body);
  if (!obj) return api_fail(std::move(obj.error()));
  return detail::required_i64(*obj, "roster_version");
}

ApiResult<std::string> HttpServerApi::api_create_account(std::string_view account_pubkey) const {
  auto reply = json_of(json_request("POST", accounts_path(), {{"account_pubkey", account_pubkey}}));
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = detail::require_object(*reply, "AccountResp"); !ok) return api_fail(std::move(ok.error()));
  return detail::required_text(*reply, "account_id");
}

ApiResult<std::int64_t> HttpServerApi::api_register_device(std::string_view account_id, const DeviceCert& cert) const {
  const nlohmann::json body = {{"payload", cert_payload_json(cert.payload)}, {"sig", cert.sig}};
  return roster_version_of(json_request("POST", account_devices_path(account_id), body));
}

ApiResult<RosterResp> HttpServerApi::api_get_roster(std::string_view account_id, const Sig& sig) const {
  auto reply = detail::api_exchange(*json_client_, signed_request("GET", account_roster_path(account_id), sig));
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = detail::check_status(*reply); !ok) return api_fail(std::move(ok.error()));
  return read_roster_resp(reply->body);
}

ApiResult<std::int64_t> HttpServerApi::api_revoke_device(std::string_view account_id, std::string_view device_id,
                                                         const Revocation& revocation) const {
  const auto& p = revocation.payload;
  const nlohmann::json body = {{"payload",
                                {{"account_id", p.account_id},
                                 {"device_id", p.device_id},
                                 {"revoked_at", p.revoked_at},
                                 {"roster_version", p.roster_version},
                                 {"v", p.v}}},
                               {"sig", revocation.sig}};
  return roster_version_of(json_request("POST", revoke_device_path(account_id, device_id), body));
}

ApiResult<std::int64_t> HttpServerApi::api_post_key_chain(std::string_view account_id,
                                                          const nlohmann::json& body) const {
  return roster_version_of(json_request("POST", key_chain_path(account_id), body));
}

ApiResult<DeletionResp> HttpServerApi::api_delete_account(std::string_view account_id,
                                                          const nlohmann::json& body) const {
  auto reply = detail::api_exchange(*json_client_, json_request("POST", delete_account_path(account_id), body));
  if (!reply) return api_fail(std::move(reply.error()));
  if (auto ok = detail::check_status(*reply); !ok) return api_fail(std::move(ok.error()));
  return read_deletion_resp(reply->body);
}

}  // namespace qv::wires
