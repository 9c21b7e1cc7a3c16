// local_path_offers and open_wifi_settings: what else could reach a peer, and
// switching Wi-Fi on for it. Both work without a core.
#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/platform/peer_wifi/peer_wifi_caps.h"
#include "core/session/peer_links/offer_peer_link.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/local_path_offers.h"
#include "desktop/commands/wifi_switch_on.h"
#include "desktop/state/core_state.h"

namespace qv::desktop {
namespace {

constexpr char kDeviceId[] = "deviceId";

Answer local_path_offers_command(CommandContext& c) {
  auto device = arg_string(c, kDeviceId);
  if (!device) return std::unexpected(std::move(device.error()));
  // Held for the whole answer, so a concurrent new_core waits.
  return c.shell.state().session.with([&](const std::shared_ptr<session::CoreSession>& core) -> Answer {
    if (!core) return std::string(kNoCorePathOffers);
    // The send-blocked marks and the lane adverts are not kept by the core
    // yet: those readings are "none", which gives no offer.
    const platform::PeerWifiCaps caps = platform::peer_wifi_caps();
    PathOfferInputs in;
    in.caps.can_host_ap = caps.can_host_ap;
    in.caps.can_join_ap = caps.can_join_ap;
    in.caps.host_keeps_sta = caps.host_keeps_sta;
    in.caps.join_keeps_sta = caps.join_keeps_sta;
    in.caps.awdl = caps.awdl;
    in.peer_link = [&] { return session::offer_peer_link(*core, *device); };
    return local_path_offers_json(in);
  });
}

std::expected<OffloadWork, Rejection> open_wifi_settings_command(CommandContext& c) {
  return OffloadWork([make_radio = c.shell.options().wifi_power]() -> Answer {
    auto radio = make_radio();
    return respond_status(switch_wifi_on(
        *radio, [] { return platform::peer_wifi_caps(); },
        [] { platform::core_peer_wifi_adapter_sink()->on_adapter_grant_changed(); }));
  });
}

}  // namespace

void install_path_offer_commands(CommandTable& t) {
  t.sync(CommandId::local_path_offers, local_path_offers_command);
  t.async(CommandId::open_wifi_settings, open_wifi_settings_command);
}

}  // namespace qv::desktop
