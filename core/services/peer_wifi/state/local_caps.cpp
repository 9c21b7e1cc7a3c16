/*
 * Turns the registered adapter's flags and lane states into a capability advert. The overload
 * taking a registry and a radio table does the work; the one without arguments hands it the
 * process-wide instances, and the token-carrying variants add to its result. The adapter is
 * checked first, so a device without one gets a default advert and its lanes are not queried.
 */
#include "core/services/peer_wifi/state/local_caps.h"

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/sm/radio_avail_table.h"
#include "core/platform/peer_wifi/peer_wifi_caps.h"
#include "core/platform/peer_wifi/peer_wifi_lanes.h"

namespace qv::peer_wifi {
namespace detail_local_caps {

// A lane in another state gives none, so a missing entry does not tell a ready lane from an
// unavailable one.
std::optional<wires::PeerWifiLaneAdv> lane_adv(const platform::PlatformLaneState& lane) {
  if (lane.kind != platform::PlatformLaneState::Kind::Disabled) return std::nullopt;
  return wires::PeerWifiLaneAdv{"disabled", std::string(platform::reason_word(lane.reason)),
                                std::string(platform::enable_word(lane.enable))};
}

}  // namespace detail_local_caps

wires::PeerWifiCapsAdv local_peer_wifi_caps(platform::PeerWifiRegistry& registry, sm::RadioAvailTable& radios) {
  wires::PeerWifiCapsAdv adv;
  if (!registry.adapter()) return adv;
  const platform::PeerWifiCaps c = platform::peer_wifi_caps(registry);
  adv.can_host_ap = c.can_host_ap;
  adv.can_join_ap = c.can_join_ap;
  adv.join_needs_prompt = c.join_needs_prompt;
  adv.host_keeps_sta = c.host_keeps_sta;
  adv.join_keeps_sta = c.join_keeps_sta;
  adv.awdl = c.awdl;
  adv.hosts_dhcp = c.hosts_dhcp;
  adv.can_join_static_addressing = c.can_join_static_addressing;
  adv.link_local = c.link_local;
  adv.native_group = c.native_group;
  const platform::PlatformLaneStates lanes = platform::peer_wifi_lane_states(registry, radios);
  adv.host_ap_lane = detail_local_caps::lane_adv(lanes[platform::kHostApLane]);
  adv.join_ap_lane = detail_local_caps::lane_adv(lanes[platform::kJoinApLane]);
  adv.awdl_lane = detail_local_caps::lane_adv(lanes[platform::kAwdlLane]);
  return adv;
}

wires::PeerWifiCapsAdv local_peer_wifi_caps() {
  return local_peer_wifi_caps(platform::peer_wifi_registry(), sm::radio_avail_table());
}

wires::PeerWifiCapsAdv local_peer_wifi_caps_adv(std::optional<std::string> awdl_token) {
  wires::PeerWifiCapsAdv adv = local_peer_wifi_caps();
  adv.awdl_token = std::move(awdl_token);
  return adv;
}

// A token is drawn anew on each call, its 16 bytes written as 32 hexadecimal characters. A caller
// that needs the advertised token later must keep this advert, as a second call gives another.
wires::PeerWifiCapsAdv awdl_electable(platform::PeerWifiRegistry& registry, sm::RadioAvailTable& radios) {
  wires::PeerWifiCapsAdv adv = local_peer_wifi_caps(registry, radios);
  if (!adv.awdl) return adv;
  // The secure source failing ends the process, so a token is always drawn.
  adv.awdl_token = crypto::hex_lower(crypto::random_array<16>());
  return adv;
}

wires::PeerWifiCapsAdv awdl_electable() { return awdl_electable(platform::peer_wifi_registry(), sm::radio_avail_table()); }

}  // namespace qv::peer_wifi
