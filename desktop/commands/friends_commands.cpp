// The friend commands: the user name and handle look-up, friend requests and
// their answers, the friend list with the local labels, unfriending and
// blocking, the listener registrations, and what is set on one friend (its
// label, auto-accept, device access list) and its device list. Each passes
// its arguments to one operation of the friends service unchanged; the
// blocking ones run on an offload thread.
#include "core/domain/json_object_writer.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_requests.h"
#include "core/session/friends/friend_settings.h"
#include "core/session/friends/session_friend_ask.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/friend_rows_json.h"
#include "desktop/events/friend_events.h"
#include "desktop/state/core_state.h"

namespace qv::desktop {
namespace friends_commands_detail {

Answer string_answer(Result<std::string> r) {
  if (!r) return std::unexpected(Rejection::qv(std::move(r.error())));
  return respond_string(*r);
}

std::expected<OffloadWork, Rejection> claim_username_command(CommandContext& c) {
  auto handle = arg_string(c, "handle");
  if (!handle) return std::unexpected(std::move(handle.error()));
  return offload_on_core(c, [h = std::move(*handle)](session::CoreSession& s) {
    return respond_status(friends::claim_username_core(s, h));
  });
}

std::expected<OffloadWork, Rejection> resolve_user_command(CommandContext& c) {
  auto handle = arg_string(c, "handle");
  if (!handle) return std::unexpected(std::move(handle.error()));
  return offload_on_core(c, [h = std::move(*handle)](session::CoreSession& s) {
    return string_answer(accounts::resolve_handle_on_server(s, h));
  });
}

std::expected<OffloadWork, Rejection> send_friend_request_command(CommandContext& c) {
  auto target = arg_string(c, "handleOrUsername");
  if (!target) return std::unexpected(std::move(target.error()));
  return offload_on_core(c, [t = std::move(*target)](session::CoreSession& s) {
    return string_answer(friends::request_friendship(s, t));
  });
}

std::expected<OffloadWork, Rejection> list_friend_requests_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto requests = friends::list_friend_requests_core(s);
    if (!requests) return std::unexpected(Rejection::qv(std::move(requests.error())));
    return friend_request_rows_json(*requests);
  });
}

std::expected<OffloadWork, Rejection> respond_friend_request_command(CommandContext& c) {
  auto account = arg_string(c, "accountId");
  if (!account) return std::unexpected(std::move(account.error()));
  auto accept = arg_bool(c, "accept");
  if (!accept) return std::unexpected(std::move(accept.error()));
  return offload_on_core(c, [a = std::move(*account), yes = *accept](session::CoreSession& s) {
    return respond_status(friends::answer_friend_request(s, a, yes));
  });
}

Answer friend_rows_answer(session::CoreSession& s, std::vector<friends::FriendRow> entries) {
  return friend_list_rows_json(friend_list_rows(s, std::move(entries)));
}

Answer friends_snapshot_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return friend_list_json(**core, friends::friend_list_snapshot(**core));
}

std::expected<OffloadWork, Rejection> list_friends_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto refreshed = friends::refresh_friends(s);
    if (!refreshed) return std::unexpected(Rejection::qv(std::move(refreshed.error())));
    return friend_rows_answer(s, std::move(refreshed->rows));
  });
}

template <Status (*Op)(session::CoreSession&, std::string_view)>
std::expected<OffloadWork, Rejection> account_mutation_command(CommandContext& c) {
  auto account = arg_string(c, "accountId");
  if (!account) return std::unexpected(std::move(account.error()));
  return offload_on_core(c, [a = std::move(*account)](session::CoreSession& s) { return respond_status(Op(s, a)); });
}

Answer register_friend_listener_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto listener = std::make_shared<ShellFriendListener>(c.shell.app());
  friends::set_friend_listener(**core, listener);
  c.shell.state().friend_event_listener.with([&](std::shared_ptr<void>& slot) { slot = listener; });
  return respond_unit();
}

// The shell keeps no reference: the ask service's slot is the listener's one home.
Answer register_nearby_friend_listener_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return respond_status(
      friends::set_nearby_friend_listener(**core, std::make_shared<ShellNearbyFriendListener>(c.shell.app())));
}

std::expected<OffloadWork, Rejection> set_friend_device_acl_command(CommandContext& c) {
  auto account = arg_string(c, "accountId");
  if (!account) return std::unexpected(std::move(account.error()));
  auto devices = arg_string_list(c, "deviceIds");
  if (!devices) return std::unexpected(std::move(devices.error()));
  return offload_on_core(c, [a = std::move(*account), d = std::move(*devices)](session::CoreSession& s) {
    return respond_status(friends::set_friend_device_acl_core(s, a, d));
  });
}

std::expected<OffloadWork, Rejection> get_friend_device_acl_command(CommandContext& c) {
  auto account = arg_string(c, "accountId");
  if (!account) return std::unexpected(std::move(account.error()));
  return offload_on_core(c, [a = std::move(*account)](session::CoreSession& s) -> Answer {
    auto held = friends::get_friend_device_acl_core(s, a);
    if (!held) return std::unexpected(Rejection::qv(std::move(held.error())));
    std::string out;
    auto w = JsonObjectWriter::array(out);
    for (const auto& id : *held) (void)w.string_element(id);
    (void)w.close_array();
    return out;
  });
}

std::expected<OffloadWork, Rejection> set_friend_auto_accept_command(CommandContext& c) {
  auto account = arg_string(c, "accountId");
  if (!account) return std::unexpected(std::move(account.error()));
  auto flag = arg_bool(c, "autoAccept");
  if (!flag) return std::unexpected(std::move(flag.error()));
  return offload_on_core(c, [a = std::move(*account), on = *flag](session::CoreSession& s) {
    return respond_status(friends::set_friend_auto_accept_core(s, a, on));
  });
}

std::expected<OffloadWork, Rejection> set_friend_label_command(CommandContext& c) {
  auto account = arg_string(c, "accountId");
  if (!account) return std::unexpected(std::move(account.error()));
  auto nickname = arg_opt_string(c, "nickname");
  if (!nickname) return std::unexpected(std::move(nickname.error()));
  auto preset = arg_opt_string(c, "avatarPreset");
  if (!preset) return std::unexpected(std::move(preset.error()));
  return offload_on_core(c, [a = std::move(*account), n = std::move(*nickname),
                             p = std::move(*preset)](session::CoreSession& s) {
    return respond_status(friends::set_friend_label_core(s, a, n, p));
  });
}

std::expected<OffloadWork, Rejection> list_friend_devices_command(CommandContext& c) {
  auto account = arg_string(c, "accountId");
  if (!account) return std::unexpected(std::move(account.error()));
  return offload_on_core(c, [a = std::move(*account)](session::CoreSession& s) -> Answer {
    auto devices = friends::list_friend_devices_core(s, a);
    if (!devices) return std::unexpected(Rejection::qv(std::move(devices.error())));
    return friend_device_rows_json(*devices);
  });
}

}  // namespace friends_commands_detail

void install_friends_commands(CommandTable& t) {
  using namespace friends_commands_detail;
  t.async(CommandId::claim_username, claim_username_command);
  t.async(CommandId::resolve_user, resolve_user_command);
  t.async(CommandId::send_friend_request, send_friend_request_command);
  t.async(CommandId::list_friend_requests, list_friend_requests_command);
  t.async(CommandId::respond_friend_request, respond_friend_request_command);
  t.sync(CommandId::friends_snapshot, friends_snapshot_command);
  t.async(CommandId::list_friends, list_friends_command);
  t.async(CommandId::unfriend, account_mutation_command<friends::unfriend_core>);
  t.async(CommandId::block_user, account_mutation_command<friends::block_user_core>);
  t.async(CommandId::unblock_user, account_mutation_command<friends::unblock_user_core>);
  t.sync(CommandId::register_friend_listener, register_friend_listener_command);
  t.sync(CommandId::register_nearby_friend_listener, register_nearby_friend_listener_command);
  t.async(CommandId::set_friend_device_acl, set_friend_device_acl_command);
  t.async(CommandId::get_friend_device_acl, get_friend_device_acl_command);
  t.async(CommandId::set_friend_auto_accept, set_friend_auto_accept_command);
  t.async(CommandId::set_friend_label, set_friend_label_command);
  t.async(CommandId::list_friend_devices, list_friend_devices_command);
}

}  // namespace qv::desktop
