/*
 * Parses the three lane adverts and keeps the best blocked one in a single pass. The number
 * mode_of gives an enable word is both the rank the lanes are compared by and the mode that is
 * returned.
 */
#include "core/services/nearby/receive/wifi_enable_path.h"

#include <array>

#include "core/services/peer_wifi/election/peer_wifi_election.h"

namespace qv::nearby {
namespace detail_wifi_enable_path {

std::uint8_t mode_of(std::string_view enable) {
  if (enable == "auto") return 0;
  if (enable == "system-prompt") return 1;
  if (enable == "deep-link") return 2;
  return 3;
}

}  // namespace detail_wifi_enable_path

std::optional<WifiEnablePath> peer_wifi_lanes_from_caps(const wires::PeerWifiCapsAdv& caps) {
  using detail_wifi_enable_path::mode_of;
  const std::array<peer_wifi::LaneStatus, 3> lanes = {
      peer_wifi::parse_peer_wifi_lane_adv(caps.can_host_ap, caps.host_ap_lane),
      peer_wifi::parse_peer_wifi_lane_adv(caps.can_join_ap, caps.join_ap_lane),
      peer_wifi::parse_peer_wifi_lane_adv(caps.awdl, caps.awdl_lane),
  };
  std::optional<WifiEnablePath> chosen;
  for (const auto& lane : lanes) {
    if (lane.kind != peer_wifi::LaneStatus::Kind::Blocked) continue;
    WifiEnablePath path{mode_of(lane.enable), lane.reason};
    // `<=` lets an equal later lane replace the earlier one. Host AP deep-link (2) then AWDL auto
    // (0) ends at 0; in the other order 2 <= 0 fails and 0 stays.
    if (!chosen || path.mode <= chosen->mode) chosen = std::move(path);
  }
  return chosen;
}

}  // namespace qv::nearby
