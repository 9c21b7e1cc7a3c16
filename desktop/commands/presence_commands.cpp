// start_presence_heartbeat and stop_presence_heartbeat: the account server
// hears from this device while the page keeps it registered.
#include "core/ports/presence_port.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop {
namespace {

// Needs a core and then its presence port, and each lack has its own error. A heartbeat that fails
// to start is passed on as the port's error.
Answer start_presence_heartbeat_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto presence = (*core)->presence_port();
  // A core can exist without a presence port, for instance before there is an account; starting is
  // then an error, since no heartbeat would run.
  if (!presence) return std::unexpected(Rejection::of(ErrorKind::Internal, "presence service not running"));
  if (auto started = presence->start_heartbeat(); !started) return std::unexpected(Rejection::qv(std::move(started.error())));
  return respond_unit();
}

Answer stop_presence_heartbeat_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // Unlike starting, stopping without a port answers null: there is no heartbeat to end. Only a
  // missing core is refused.
  if (auto presence = (*core)->presence_port()) presence->stop_heartbeat();
  return respond_unit();
}

}  // namespace

void install_presence_commands(CommandTable& t) {
  t.sync(CommandId::start_presence_heartbeat, start_presence_heartbeat_command);
  t.sync(CommandId::stop_presence_heartbeat, stop_presence_heartbeat_command);
}

}  // namespace qv::desktop
