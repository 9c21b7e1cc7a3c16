// The peer Wi-Fi commands: peer_wifi_capabilities and respond_peer_wifi_consent
// (neither needs the core), and the peer Wi-Fi half of register_unified_listeners.
#include <memory>

#include "core/domain/json_object_writer.h"
#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/platform/peer_wifi/peer_wifi_caps.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/services/peer_wifi/consent/consent_step.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/peer_wifi_events.h"

namespace qv::desktop {
namespace peer_wifi_commands {

// {"can_host_ap",…,"awdl"}: the first six flags, all false without an adapter.
Answer peer_wifi_capabilities_command(CommandContext&) {
  // One reading serves all six members, so the answer describes a single moment even if the
  // adapter changes meanwhile.
  const platform::PeerWifiCaps caps = platform::peer_wifi_caps();
  std::string out;
  // The writer puts its text into `out`, so `out` is complete JSON only after close_object.
  JsonObjectWriter w(out);
  (void)w.bool_member("can_host_ap", caps.can_host_ap);
  (void)w.bool_member("can_join_ap", caps.can_join_ap);
  (void)w.bool_member("join_needs_prompt", caps.join_needs_prompt);
  (void)w.bool_member("host_keeps_sta", caps.host_keeps_sta);
  (void)w.bool_member("join_keeps_sta", caps.join_keeps_sta);
  (void)w.bool_member("awdl", caps.awdl);
  (void)w.close_object();
  // The object is already JSON and is returned as it stands; respond_string is for plain text.
  return out;
}

// True when the answer reached a waiting formation.
Answer respond_peer_wifi_consent_command(CommandContext& c) {
  // Both arguments are required, and a missing `accept` is an error, not a refusal of consent.
  auto session = arg_string(c, "sessionId");
  if (!session) return std::unexpected(std::move(session.error()));
  auto accept = arg_bool(c, "accept");
  if (!accept) return std::unexpected(std::move(accept.error()));
  // False is an ordinary answer, not a rejection: it is what an unknown session gets, and also a
  // second answer to a question already settled.
  return respond_bool(peer_wifi::respond_peer_wifi_consent(*session, *accept));
}

}  // namespace peer_wifi_commands

// Installing again replaces the earlier listeners instead of adding to them, so a front end that
// registers twice still gets each event once. The listeners are built from the shell's app handle,
// and no core is needed.
void install_peer_wifi_listeners(DesktopShell& shell) {
  platform::peer_wifi_registry().install_listeners(std::make_shared<ShellPeerWifiLinkListener>(shell.app()),
                                                   std::make_shared<ShellPeerWifiConsentListener>(shell.app()),
                                                   platform::core_peer_wifi_adapter_sink());
}

// Both are sync: their handlers give the Answer at once and leave no offloaded work.
void install_peer_wifi_commands(CommandTable& t) {
  t.sync(CommandId::peer_wifi_capabilities, peer_wifi_commands::peer_wifi_capabilities_command);
  t.sync(CommandId::respond_peer_wifi_consent, peer_wifi_commands::respond_peer_wifi_consent_command);
}

}  // namespace qv::desktop
