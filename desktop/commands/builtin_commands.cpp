// The commands the dispatcher answers without the core.
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_names.h"
#include "desktop/commands/program_output.h"

namespace qv::desktop {
namespace {

Answer core_version_command(CommandContext&) { return respond_string(names::kShellCoreVersion); }

// The name changes only when the user renames the computer; asking costs two
// child processes on the delivery thread, so the first answer is kept.
Answer get_os_device_name_command(CommandContext&) {
  static const std::string name = os_device_name([](const std::string& p, const std::vector<std::string>& a) {
    return run_program_output(p, a);
  });
  return respond_string(name);
}

}  // namespace

void install_builtin_commands(CommandTable& t) {
  t.sync(CommandId::core_version, core_version_command);
  t.sync(CommandId::get_os_device_name, get_os_device_name_command);
}

}  // namespace qv::desktop
