// The registrations of this area's listeners: the transfer-offer listener
// (offers, history and settings notices, with the auto-send SendListener) and
// the unified listeners (the roster listener, the unified device list's and
// the peer Wi-Fi link and consent listeners).
#include <memory>

#include "core/session/lifecycle/session_foreground.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "desktop/events/device_list_events.h"
#include "desktop/events/roster_events.h"
#include "desktop/events/transfer_events.h"
#include "desktop/state/core_calls.h"
#include "desktop/state/shell_offer_listener.h"

namespace qv::desktop {

Answer register_transfer_offer_listener_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto offers = make_shell_offer_listener(c.shell.app());
  core::set_offer_listener(**core, offers);
  c.shell.state().offer_listener.with([&](auto& slot) { slot = offers; });
  core::set_auto_send_listener(**core, std::make_shared<ShellSendListener>(c.shell.app()));
  return respond_unit();
}

Answer register_unified_listeners_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  std::weak_ptr<session::CoreSession> weak = *core;
  auto roster = std::make_shared<ShellRosterListener>(c.shell.app(), [weak]() -> std::shared_ptr<RosterViewSource> {
    return make_roster_view_source(weak.lock());
  });
  core::set_roster_listener(**core, roster);
  c.shell.state().roster_change_listener.with([&](auto& slot) { slot = roster; });
  auto unified = std::make_shared<ShellUnifiedListener>(c.shell.app(), weak);
  nearby::set_session_unified_listener(**core, unified);
  c.shell.state().unified_device_listener.with([&](auto& slot) { slot = unified; });
  install_peer_wifi_listeners(c.shell);
  session::foreground_revalidate(**core, true);
  return respond_unit();
}

}  // namespace qv::desktop
