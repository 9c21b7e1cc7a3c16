/*
 * Turns group operations into signed requests to the account server. open_group_server gathers the
 * HTTP client, the device credentials and the clock, and the methods sign each request with them
 * just before sending it. Requests with a JSON body are signed through signed_group_body, while
 * GET and DELETE carry their signature in a HeaderSignature. Changes to several members go out as
 * one request per member, one after another, and nothing is rolled back when a later one fails.
 */
#include "core/session/groups/group_server.h"

#include <nlohmann/json.hpp>

#include "core/domain/request_contract.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/server_api_access.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/signed_body.h"

namespace qv::groups {
namespace group_server_detail {

// Method and path are inputs to the signature, so they must name the very request the caller makes
// next.
nlohmann::json signed_group_body(const accounts::DeviceCredentials& creds, nlohmann::json body,
                                 std::string_view method, std::string_view path, std::int64_t ts) {
  const std::string device_id = creds.device_id();
  const wires::BodySigner signer{creds.account_id, device_id, creds.device_seed.key()};
  return wires::sign_request_body(std::move(body), signer, method, path, ts);
}

}  // namespace group_server_detail

using group_server_detail::signed_group_body;

// Whole seconds, rounded down: 1999 ms gives 1.
std::int64_t GroupServer::now_secs() const { return static_cast<std::int64_t>(clock->unix_ms() / 1000); }

wires::ApiStatus GroupServer::add_member(std::string_view group_id, std::string_view account) const {
  const std::string path = wires::group_members_path(group_id);
  return api->api_add_group_member(group_id,
                                   signed_group_body(creds, {{"account", account}}, "POST", path, now_secs()));
}

// Once the group is created the call succeeds, even if members could not be added. Each member is
// still tried and only the first error is kept: with a, b and c, where b and c fail, the result
// holds the group id and b's error, and a is in the group.
GroupCall<CreatedGroup> GroupServer::post_group(std::string_view name, const std::vector<std::string>& members) const {
  auto created = api->api_create_group(signed_group_body(creds, {{"name", name}}, "POST", wires::groups_path(), now_secs()));
  if (!created) return std::unexpected(std::move(created.error()));
  CreatedGroup out{std::move(created->group_id), std::nullopt};
  for (const auto& m : members) {
    auto added = add_member(out.group_id, m);
    if (!added && !out.first_member_failure) out.first_member_failure = std::move(added.error());
  }
  return out;
}

// Renames, then adds, then removes, and returns at the first error with the earlier changes left
// standing. If adding b fails in {a, b}, the new name and a stay and no removal is tried. With no
// name and two empty lists it sends nothing and succeeds.
wires::ApiStatus GroupServer::update_group(std::string_view group_id, const std::optional<std::string>& new_name,
                                           const std::vector<std::string>& added,
                                           const std::vector<std::string>& removed) const {
  if (new_name) {
    const std::string path = wires::group_path(group_id);
    auto renamed = api->api_update_group(group_id, signed_group_body(creds, {{"name", *new_name}}, "PUT", path, now_secs()));
    if (!renamed) return renamed;
  }
  for (const auto& m : added) {
    if (auto r = add_member(group_id, m); !r) return r;
  }
  for (const auto& m : removed) {
    if (auto r = remove_member(group_id, m); !r) return r;
  }
  return {};
}

wires::ApiStatus GroupServer::delete_group(std::string_view group_id) const {
  const std::string device_id = creds.device_id();
  // Read once, since the signature and the header must carry the same second.
  const std::int64_t ts = now_secs();
  const std::string sig =
      sign_server_request(creds.account_id, creds.device_seed.key(), "DELETE", wires::group_path(group_id), ts);
  return api->api_delete_group(group_id, HeaderSignature{device_id, ts, sig});
}

// Signs the path of this one member, whereas add_member signs the group's members path and names
// the account in the body.
wires::ApiStatus GroupServer::remove_member(std::string_view group_id, std::string_view account) const {
  const std::string device_id = creds.device_id();
  const std::int64_t ts = now_secs();
  const std::string sig = sign_server_request(creds.account_id, creds.device_seed.key(), "DELETE",
                                              wires::group_member_path(group_id, account), ts);
  return api->api_remove_group_member(group_id, account, HeaderSignature{device_id, ts, sig});
}

GroupCall<std::vector<wires::GroupResp>> GroupServer::fetch_groups() const {
  const std::string device_id = creds.device_id();
  const std::int64_t ts = now_secs();
  const std::string sig = sign_server_request(creds.account_id, creds.device_seed.key(), "GET", wires::groups_path(), ts);
  return api->api_list_groups(HeaderSignature{device_id, ts, sig});
}

// The result keeps a plain pointer to the core's clock, so that clock must outlive it.
Result<GroupServer> open_group_server(session::CoreSession& core) {
  auto api = session::build_api_http_client(core);
  if (!api) return std::unexpected(std::move(api.error()));
  auto creds = accounts::device_credentials_for_server(core);
  if (!creds) return std::unexpected(std::move(creds.error()));
  return GroupServer{std::move(*api), std::move(*creds), &core.clock()};
}

}  // namespace qv::groups
