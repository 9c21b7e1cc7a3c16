// This device's capability advert, built from the registered adapter's flags
// and lane states.
#pragma once

#include <optional>
#include <string>

#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::sm {
class RadioAvailTable;
}

namespace qv::peer_wifi {

// Without an adapter: all flags false, no lane adverts, the four last flags
// absent. With one: its ten flags and a "disabled" advert (reason, enable)
// for each disabled lane. Never carries an awdlToken. May block (lane states).
wires::PeerWifiCapsAdv local_peer_wifi_caps(platform::PeerWifiRegistry& registry, sm::RadioAvailTable& radios);
wires::PeerWifiCapsAdv local_peer_wifi_caps();

// The advert with the given token.
wires::PeerWifiCapsAdv local_peer_wifi_caps_adv(std::optional<std::string> awdl_token);

// The advert for an election: when the awdl flag is set it carries a fresh
// token of 16 secure random bytes.
wires::PeerWifiCapsAdv awdl_electable(platform::PeerWifiRegistry& registry, sm::RadioAvailTable& radios);
wires::PeerWifiCapsAdv awdl_electable();

}  // namespace qv::peer_wifi
