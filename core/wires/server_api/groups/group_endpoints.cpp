// The group operations of HttpServerApi and the lenient reader of a group.
#include <utility>

#include <nlohmann/json.hpp>

#include "core/wires/server_api/api_exchange_internal.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/groups/group_records.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/lenient_reader.h"

namespace qv::wires {

std::optional<GroupResp> group_from_server_value(const nlohmann::json& value) {
  auto id = lenient_opt_text(value, "group_id");
  if (!id || id->empty()) return std::nullopt;
  return GroupResp{std::move(*id), lenient_text(value, "name"), lenient_text(value, "owner"),
                   lenient_i64(value, "created_at"), lenient_strings(value, "members")};
}

std::vector<GroupResp> read_groups(const nlohmann::json& reply) {
  std::vector<GroupResp> out;
  const auto* groups = lenient_array(reply, "groups");
  if (!groups) return out;
  for (const auto& e : *groups) {
    if (auto g = group_from_server_value(e)) out.push_back(std::move(*g));
  }
  return out;
}

ApiResult<std::vector<GroupResp>> HttpServerApi::api_list_groups(const Sig& sig) const {
  auto reply = get_json(groups_path(), sig);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_groups(*reply);
}

ApiResult<GroupResp> HttpServerApi::api_create_group(const nlohmann::json& body) const {
  auto reply = post_for_json(groups_path(), body);
  if (!reply) return api_fail(std::move(reply.error()));
  auto group = group_from_server_value(*reply);
  if (!group) return detail::decode_fail("group create: no group_id");
  return std::move(*group);
}

ApiStatus HttpServerApi::api_update_group(std::string_view group_id, const nlohmann::json& body) const {
  return send_json("PUT", group_path(group_id), body);
}

ApiStatus HttpServerApi::api_delete_group(std::string_view group_id, const Sig& sig) const {
  return send_signed("DELETE", group_path(group_id), sig);
}

ApiStatus HttpServerApi::api_add_group_member(std::string_view group_id, const nlohmann::json& body) const {
  return send_json("POST", group_members_path(group_id), body);
}

ApiStatus HttpServerApi::api_remove_group_member(std::string_view group_id, std::string_view account_id,
                                                 const Sig& sig) const {
  return send_signed("DELETE", group_member_path(group_id, account_id), sig);
}

}  // namespace qv::wires
