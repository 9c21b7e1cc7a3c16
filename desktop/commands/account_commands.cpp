// The account link commands: register this device on the account server, show
// the link as it stands, revoke a device of the account on the server, and run
// one sync pass. The blocking ones run on an offload thread.
#include "core/services/accounts/account_summary.h"
#include "core/session/account_link/account_link.h"
#include "core/session/account_link/account_sync.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop {
namespace account_commands_detail {

std::expected<OffloadWork, Rejection> register_with_server_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto registered = accounts::register_device_on_server(s);
    if (!registered) return std::unexpected(Rejection::qv(std::move(registered.error())));
    // The summary adds this run's live times to what the registration stored.
    return accounts::account_info_json(accounts::account_summary(s));
  });
}

Answer server_link_status_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return accounts::account_info_json(accounts::account_summary(**core));
}

std::expected<OffloadWork, Rejection> revoke_device_on_server_command(CommandContext& c) {
  auto device = arg_string(c, "deviceId");
  if (!device) return std::unexpected(std::move(device.error()));
  return offload_on_core(c, [device = std::move(*device)](session::CoreSession& s) -> Answer {
    auto version = accounts::revoke_device_on_server(s, device);
    if (!version) return std::unexpected(Rejection::qv(std::move(version.error())));
    return std::to_string(*version);
  });
}

std::expected<OffloadWork, Rejection> sync_now_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto pass = accounts::run_account_sync(s);
    if (!pass) return std::unexpected(Rejection::qv(std::move(pass.error())));
    return respond_unit();
  });
}

}  // namespace account_commands_detail

void install_account_commands(CommandTable& t) {
  using namespace account_commands_detail;
  t.async(CommandId::register_with_server, register_with_server_command);
  t.sync(CommandId::server_link_status, server_link_status_command);
  t.async(CommandId::revoke_device_on_server, revoke_device_on_server_command);
  t.async(CommandId::sync_now, sync_now_command);
}

}  // namespace qv::desktop
