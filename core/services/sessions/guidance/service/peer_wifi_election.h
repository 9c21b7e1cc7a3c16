// The direct Wi-Fi election as the path pick sees it: a view of the peer Wi-Fi
// service's election. Without a registered adapter every direct lane reads
// unavailable: the election answers Impossible and peer-wifi is never ranked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <vector>

#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/services/sessions/session_types/session_types.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::sessions::guidance {

struct PeerWifiElection {
  enum class Kind : std::uint8_t { Ready, Blocked, Impossible };
  Kind kind = Kind::Impossible;
  std::optional<std::uint8_t> role;  // 0 host, 1 join, 2 AWDL (Ready and Blocked)
  bool blocked_on_this_device = false;
};

// Both devices' capabilities and ids; Impossible without the peer's.
PeerWifiElection elect_peer_wifi_role(const wires::PeerWifiCapsAdv& local,
                                      const std::optional<wires::PeerWifiCapsAdv>& peer, std::string_view this_id,
                                      std::string_view peer_id);

// This device's capability advert for the pick, with a fresh AWDL token when
// it can do AWDL: the empty advert while no adapter is registered.
wires::PeerWifiCapsAdv awdl_electable();
wires::PeerWifiCapsAdv awdl_electable(platform::PeerWifiRegistry& registry);

// The lanes to offer: the ranked lanes plus the direct Wi-Fi lanes that could
// be formed, which are none while the election answers Impossible.
std::vector<GuidedLane> peer_wifi_lane_summary(const std::vector<GuidedLane>& ranked, const PeerWifiElection& election);

// One of this device's direct Wi-Fi lanes is reported switched off (the
// lanes are read afresh and recorded); false while no adapter reports any.
bool any_direct_radio_off();

}  // namespace qv::sessions::guidance
