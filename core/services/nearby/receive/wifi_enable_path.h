// How a peer's switched-off direct Wi-Fi lanes could be switched on: of the
// lanes its capability advert shows disabled (host AP, join AP, AWDL, in that
// order), the one whose enable mode is easiest (auto, then system-prompt,
// then deep-link, then anything else; a later lane wins a tie). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/wires/control/peer_wifi_messages.h"

namespace qv::nearby {

struct WifiEnablePath {
  std::uint8_t mode = 3;              // auto 0, system-prompt 1, deep-link 2, other 3
  std::optional<std::string> reason;  // "radio-off", "permission-missing" or none
  friend bool operator==(const WifiEnablePath&, const WifiEnablePath&) = default;
};

// None when no lane of the advert is disabled.
std::optional<WifiEnablePath> peer_wifi_lanes_from_caps(const wires::PeerWifiCapsAdv& caps);

}  // namespace qv::nearby
