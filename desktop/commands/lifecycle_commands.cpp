// set_app_foreground: the window came to the front or went to the back.
#include "core/session/lifecycle/session_foreground.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop {
namespace {

constexpr char kIsForeground[] = "isForeground";

Answer set_app_foreground_command(CommandContext& c) {
  auto foreground = arg_bool(c, kIsForeground);  // arguments are refused before any step runs
  if (!foreground) return std::unexpected(std::move(foreground.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  session::foreground_revalidate(**core, *foreground);
  return respond_unit();
}

}  // namespace

void install_lifecycle_commands(CommandTable& t) { t.sync(CommandId::set_app_foreground, set_app_foreground_command); }

}  // namespace qv::desktop
