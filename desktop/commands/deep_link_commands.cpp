// take_deep_link: the share link a launch brought, taken once.
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/state/deep_link.h"

namespace qv::desktop {
namespace {

Answer take_deep_link_command(CommandContext&) { return respond_opt_string(take_deep_link()); }

}  // namespace

void install_deep_link_commands(CommandTable& t) { t.sync(CommandId::take_deep_link, take_deep_link_command); }

}  // namespace qv::desktop
