// The direct Wi-Fi election as the path pick sees it. Until the peer Wi-Fi
// service registers an adapter, every direct lane reads unavailable: the
// election answers Impossible and peer-wifi is never ranked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <vector>

#include "core/services/sessions/session_types/session_types.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::sessions::guidance {

struct PeerWifiElection {
  enum class Kind : std::uint8_t { Ready, Blocked, Impossible };
  Kind kind = Kind::Impossible;
  std::optional<std::uint8_t> role;  // 0 host, 1 join, 2 AWDL (Ready and Blocked)
  bool blocked_on_this_device = false;
};

// Both devices' capabilities and ids; answers Impossible while no direct Wi-Fi
// adapter is registered.
PeerWifiElection elect_peer_wifi_role(const wires::PeerWifiCapsAdv& local,
                                      const std::optional<wires::PeerWifiCapsAdv>& peer, std::string_view this_id,
                                      std::string_view peer_id);

// This device's capability advert for the pick: the empty advert while no
// adapter forms direct links (nothing to offer, AWDL included).
wires::PeerWifiCapsAdv awdl_electable();

// The lanes to offer: the ranked lanes plus the direct Wi-Fi lanes that could
// be formed, which are none while the election answers Impossible.
std::vector<GuidedLane> peer_wifi_lane_summary(const std::vector<GuidedLane>& ranked, const PeerWifiElection& election);

// One of this device's direct Wi-Fi lanes is reported switched off; false
// while no adapter reports any.
bool any_direct_radio_off();

}  // namespace qv::sessions::guidance
