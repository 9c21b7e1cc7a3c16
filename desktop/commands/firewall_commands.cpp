// firewall_status, firewall_open_ports and open_firewall_settings: whether the
// computer's firewall lets quorvane's ports in, and letting them in behind
// the administrator's password. None needs the core.
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/firewall_checks.h"

namespace qv::desktop {
namespace {

// A probe of the last 2 s is answered at once (the cache is only tried, never
// waited for); probing runs tools, so it gets an offload thread.
ReadyOrOffload firewall_status_command(CommandContext& c) {
  if (auto cached = c.shell.options().firewall->fresh_status_json()) return std::move(*cached);
  return OffloadWork([tools = c.shell.options().tools, checks = c.shell.options().firewall]() -> Answer {
    FirewallProbe probe;
    try {
      probe = checks->probe(tools, system_tool_runner(tools));
    } catch (...) {
      probe = FirewallProbe{};  // the status never fails: an unread firewall counts as none
    }
    return firewall_status_json(probe);
  });
}

std::expected<OffloadWork, Rejection> firewall_open_ports_command(CommandContext& c) {
  return OffloadWork([tools = c.shell.options().tools, checks = c.shell.options().firewall]() -> Answer {
    auto fixed = checks->open_ports(tools, system_tool_runner(tools));
    if (!fixed) return std::unexpected(Rejection::error(fixed.error()));
    return respond_string(*fixed);
  });
}

Answer open_firewall_settings_command(CommandContext& c) {
  for (std::string_view tool : {"firewall-config", "gufw"}) {
    if (launch_detached(c.shell.options().tools, tool, {}, LaunchStreams::OutputDiscarded)) return respond_unit();
  }
  return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "no settings launcher"));
}

}  // namespace

void install_firewall_commands(CommandTable& t) {
  t.sync_or_offload(CommandId::firewall_status, firewall_status_command);
  t.async(CommandId::firewall_open_ports, firewall_open_ports_command);
  t.sync(CommandId::open_firewall_settings, open_firewall_settings_command);
}

}  // namespace qv::desktop
