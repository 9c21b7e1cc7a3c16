// The user-name, friend, block and device-ACL operations of HttpServerApi, and
// the lenient readers of their replies.
#include <utility>

#include <nlohmann/json.hpp>

#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/friends/friend_records.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/lenient_reader.h"

namespace qv::wires {

std::vector<FriendResp> read_friends(const nlohmann::json& reply) {
  std::vector<FriendResp> out;
  const auto* friends = lenient_array(reply, "friends");
  if (!friends) return out;
  for (const auto& e : *friends) {
    if (e.is_string()) {
      out.push_back({e.get<std::string>(), {}});
    } else if (auto account = lenient_opt_text(e, "account")) {
      out.push_back({std::move(*account), lenient_text(e, "username")});
    }
  }
  return out;
}

std::vector<FriendRequestResp> read_friend_requests(const nlohmann::json& reply) {
  std::vector<FriendRequestResp> out;
  const auto* requests = lenient_array(reply, "requests");
  if (!requests) return out;
  for (const auto& e : *requests) {
    auto handle = lenient_opt_text(e, "from_handle");
    if (!handle) handle = lenient_opt_text(e, "from_username");
    out.push_back({lenient_text(e, "from_account"), handle.value_or(std::string()), lenient_i64(e, "created_at")});
  }
  return out;
}

std::vector<std::string> read_device_acl(const nlohmann::json& reply) { return lenient_strings(reply, "device_ids"); }

ApiStatus HttpServerApi::api_claim_username(std::string_view handle, std::string_view account_id,
                                            std::string_view sig) const {
  return send_json("POST", username_claim_path(), {{"account_id", account_id}, {"handle", handle}, {"sig", sig}});
}

ApiStatus HttpServerApi::api_send_friend_request(const nlohmann::json& body) const {
  return send_json("POST", friend_request_path(), body);
}

ApiResult<std::vector<FriendRequestResp>> HttpServerApi::api_list_friend_requests(const Sig& sig) const {
  auto reply = get_json(friend_requests_path(), sig);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_friend_requests(*reply);
}

ApiStatus HttpServerApi::api_respond_friend_request(const nlohmann::json& body) const {
  return send_json("POST", friend_respond_path(), body);
}

ApiResult<std::vector<FriendResp>> HttpServerApi::api_list_friends(const Sig& sig) const {
  auto reply = get_json(friends_path(), sig);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_friends(*reply);
}

ApiStatus HttpServerApi::api_remove_friend(std::string_view account_id, const Sig& sig) const {
  return send_signed("DELETE", friend_path(account_id), sig);
}

ApiStatus HttpServerApi::api_block_account(const nlohmann::json& body) const {
  return send_json("POST", blocks_path(), body);
}

ApiStatus HttpServerApi::api_unblock_account(std::string_view account_id, const Sig& sig) const {
  return send_signed("DELETE", block_path(account_id), sig);
}

ApiStatus HttpServerApi::api_put_device_acl(std::string_view account_id, const nlohmann::json& body) const {
  return send_json("PUT", device_acl_path(account_id), body);
}

ApiResult<std::vector<std::string>> HttpServerApi::api_get_device_acl(std::string_view account_id,
                                                                      const Sig& sig) const {
  auto reply = get_json(device_acl_path(account_id), sig);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_device_acl(*reply);
}

}  // namespace qv::wires
