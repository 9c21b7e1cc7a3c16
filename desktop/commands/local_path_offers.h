// The answer of local_path_offers: which further paths this device could offer
// to reach one peer and what the user would have to switch on for them. Pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/wires/control/peer_wifi_messages.h"

namespace qv::desktop {

struct PathOfferInputs {
  // The send-blocked mark of the device: absent, or whether an internet rung
  // would have been usable when the send ran out of rungs.
  std::optional<bool> blocked_mark;
  // This device's direct Wi-Fi abilities with their lane adverts.
  wires::PeerWifiCapsAdv caps;
  // A live BLE link to the device; read once before and once after the offers.
  std::function<bool()> peer_link;
  // The network cost class: 0 metered, 1 unmetered, 2 unknown, 3 offline.
  std::uint8_t cost_class = 2;
};

// {"offers":[...],"peer_adjacent":…,"blocked_locally":…} as compact JSON.
std::string local_path_offers_json(const PathOfferInputs& in);

// The answer without a core.
inline constexpr std::string_view kNoCorePathOffers = R"({"offers":[],"peer_adjacent":false,"blocked_locally":false})";

}  // namespace qv::desktop
