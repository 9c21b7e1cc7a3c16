#include "core/session/groups/group_operations.h"

#include "core/services/friends/friend_stores.h"
#include "core/services/groups/group_members.h"
#include "core/services/groups/group_store.h"
#include "core/session/core_session.h"
#include "core/session/groups/group_roster.h"
#include "core/session/groups/group_server.h"

namespace qv::groups {
namespace group_operations_detail {

std::expected<std::vector<std::string>, GroupError> validated(session::CoreSession& core,
                                                              const std::vector<std::string>& requested,
                                                              const std::vector<std::string>& current) {
  const std::size_t max = core.group_stores().bounds.members_max;
  return core.friends().contacts.with([&](const friends::ContactStore& c) {
    return validate_group_members(requested, current, c.fields, max);
  });
}

}  // namespace group_operations_detail

Result<std::string> create_group_core(session::CoreSession& core, std::string_view name,
                                      const std::vector<std::string>& members) {
  auto accepted = group_operations_detail::validated(core, members, {});
  if (!accepted) return std::unexpected(map_group_error(accepted.error()));
  auto server = open_group_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  auto created = server->post_group(name, *accepted);
  refresh_groups_logged(core, *server);
  if (!created) return std::unexpected(map_group_error(created.error()));
  if (created->first_member_failure) return std::unexpected(map_group_error(*created->first_member_failure));
  return std::move(created->group_id);
}

Status update_group_core(session::CoreSession& core, std::string_view group_id, std::string_view name,
                         const std::vector<std::string>& members) {
  const auto group = core.group_stores().groups.with(
      [&](const GroupStore& s) { return group_of(s.fields, group_id); });
  if (!group) return std::unexpected(map_group_error(GroupNotFound{std::string(group_id)}));
  auto accepted = group_operations_detail::validated(core, members, group->members);
  if (!accepted) return std::unexpected(map_group_error(accepted.error()));
  auto own = core.identity().current_account_id();
  if (!own) return std::unexpected(std::move(own.error()));
  const auto changes = plan_group_changes(*group, name, *accepted, own->text());
  auto server = open_group_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  auto updated = server->update_group(group_id, changes.new_name, changes.added, changes.removed);
  refresh_groups_logged(core, *server);
  if (!updated) return std::unexpected(map_group_error(updated.error()));
  return {};
}

Status delete_group_core(session::CoreSession& core, std::string_view group_id) {
  auto server = open_group_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  auto deleted = server->delete_group(group_id);
  refresh_groups_logged(core, *server);
  if (!deleted) return std::unexpected(map_group_error(deleted.error()));
  return {};
}

Status leave_group_core(session::CoreSession& core, std::string_view group_id) {
  auto own = core.identity().current_account_id();
  if (!own) return std::unexpected(std::move(own.error()));
  auto server = open_group_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  auto left = server->remove_member(group_id, own->text());
  refresh_groups_logged(core, *server);
  if (!left) return std::unexpected(map_group_error(left.error()));
  return {};
}

std::vector<SyncedGroup> list_groups_core(session::CoreSession& core) {
  return core.group_stores().groups.with([](const GroupStore& s) { return live_groups(s.fields); });
}

}  // namespace qv::groups
