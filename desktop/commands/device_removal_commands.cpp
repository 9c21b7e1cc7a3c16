// remove_device: takes another device out of the account on an offload
// thread and rotates the account key without it.
#include "core/session/device_removal/remove_device_body.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop {
namespace device_removal_commands_detail {

std::expected<OffloadWork, Rejection> remove_device_command(CommandContext& c) {
  auto device_id = arg_string(c, "deviceId");
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), id = std::move(*device_id)]() -> Answer {
    // The server steps go through the session's server client once a
    // signalling server is configured.
    auto removed = session::remove_device_body(*core, id, std::nullopt);
    if (!removed) return std::unexpected(Rejection::qv(std::move(removed.error())));
    return respond_string(*removed);
  });
}

}  // namespace device_removal_commands_detail

void install_device_removal_commands(CommandTable& t) {
  t.async(CommandId::remove_device, device_removal_commands_detail::remove_device_command);
}

}  // namespace qv::desktop
