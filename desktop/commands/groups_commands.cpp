// The group management commands: list (from the store, in the task), refresh
// from the server, create, update, delete and leave. The values go to the
// groups service unchanged; it checks the members and the limits. And the
// group send commands: a send to every member, and the recorded sends with
// each member's state.
#include "core/domain/json_object_writer.h"
#include "core/services/groups/group_sends.h"
#include "core/session/core_session.h"
#include "core/session/groups/group_operations.h"
#include "core/session/groups/group_roster.h"
#include "core/session/groups/group_send_fanout.h"
#include "core/session/offers/post_accept.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/friend_send_files.h"
#include "desktop/commands/group_send_rows.h"
#include "desktop/events/transfer_events.h"

namespace qv::desktop {
namespace groups_commands_detail {

// [{"group_id","name","member_account_ids","owner","created_at"},…]
std::string group_rows_json(const std::vector<groups::SyncedGroup>& groups) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& g : groups) {
    if (g.removed) continue;
    (void)w.open_object_element();
    (void)w.string_member("group_id", g.id);
    (void)w.string_member("name", g.name);
    (void)w.open_array_member("member_account_ids");
    for (const auto& m : g.members) (void)w.string_element(m);
    (void)w.close_array();
    (void)w.string_member("owner", g.owner);
    (void)w.i64_member("created_at", g.created_at);
    (void)w.close_object();
  }
  (void)w.close_array();
  return out;
}

Answer list_groups_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return group_rows_json(groups::list_groups_core(**core));
}

std::expected<OffloadWork, Rejection> refresh_groups_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto listed = groups::reload_group_roster(s);
    if (!listed) return std::unexpected(Rejection::qv(std::move(listed.error())));
    return group_rows_json(*listed);
  });
}

std::expected<OffloadWork, Rejection> create_group_command(CommandContext& c) {
  auto name = arg_string(c, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto members = arg_string_list(c, "memberAccountIds");
  if (!members) return std::unexpected(std::move(members.error()));
  return offload_on_core(c, [n = std::move(*name), m = std::move(*members)](session::CoreSession& s) -> Answer {
    auto id = groups::create_group_core(s, n, m);
    if (!id) return std::unexpected(Rejection::qv(std::move(id.error())));
    return respond_string(*id);
  });
}

std::expected<OffloadWork, Rejection> update_group_command(CommandContext& c) {
  auto group = arg_string(c, "groupId");
  if (!group) return std::unexpected(std::move(group.error()));
  auto name = arg_string(c, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto members = arg_string_list(c, "memberAccountIds");
  if (!members) return std::unexpected(std::move(members.error()));
  return offload_on_core(c, [g = std::move(*group), n = std::move(*name),
                             m = std::move(*members)](session::CoreSession& s) {
    return respond_status(groups::update_group_core(s, g, n, m));
  });
}

template <Status (*Op)(session::CoreSession&, std::string_view)>
std::expected<OffloadWork, Rejection> group_id_command(CommandContext& c) {
  auto group = arg_string(c, "groupId");
  if (!group) return std::unexpected(std::move(group.error()));
  return offload_on_core(c, [g = std::move(*group)](session::CoreSession& s) { return respond_status(Op(s, g)); });
}

std::expected<OffloadWork, Rejection> send_to_group_command(CommandContext& c) {
  auto group = arg_string(c, "groupId");
  if (!group) return std::unexpected(std::move(group.error()));
  auto files = deserialize_file_metas(c);
  if (!files) return std::unexpected(std::move(files.error()));
  auto paths = deserialize_file_path_entries(c);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto checked = checked_send_files(std::move(*files), *paths, "no files in group send");
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto listener = std::make_shared<ShellSendListener>(c.shell.app());
  return OffloadWork([core = std::move(*core), g = std::move(*group), f = std::move(*checked),
                      listener = std::move(listener)]() mutable -> Answer {
    auto sent = groups::send_to_group_fanout(*core, g, std::move(f), std::move(listener));
    if (!sent) return std::unexpected(Rejection::qv(std::move(sent.error())));
    return group_send_outcome_json(*sent);
  });
}

// The records are copied under their lock; the offers are asked after it is
// released.
Answer list_group_sends_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  const auto sends = groups::collect_group_sends(**core);
  return group_send_rows_json(sends, [&core](std::string_view offer_id) {
    return session::check_post_accept_offer(**core, offer_id).has_value();
  });
}

}  // namespace groups_commands_detail

void install_groups_commands(CommandTable& t) {
  using namespace groups_commands_detail;
  t.in_task(CommandId::list_groups, list_groups_command);
  t.async(CommandId::refresh_groups, refresh_groups_command);
  t.async(CommandId::create_group, create_group_command);
  t.async(CommandId::update_group, update_group_command);
  t.async(CommandId::delete_group, group_id_command<groups::delete_group_core>);
  t.async(CommandId::leave_group, group_id_command<groups::leave_group_core>);
  t.async(CommandId::send_to_group, send_to_group_command);
  t.in_task(CommandId::list_group_sends, list_group_sends_command);
}

}  // namespace qv::desktop
