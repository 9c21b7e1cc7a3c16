// The commands the dispatcher answers without the core.
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_names.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/program_output.h"

namespace qv::desktop {
namespace {

Answer core_version_command(CommandContext&) { return respond_string(names::kShellCoreVersion); }

// Asked on every call, so a renamed computer is seen without a restart; each
// program is bounded, so the delivery thread is held only briefly.
Answer get_os_device_name_command(CommandContext& c) {
  return respond_string(os_device_name(c.shell.options().run_program));
}

}  // namespace

void install_builtin_commands(CommandTable& t) {
  t.sync(CommandId::core_version, core_version_command);
  t.sync(CommandId::get_os_device_name, get_os_device_name_command);
}

}  // namespace qv::desktop
