#include "core/services/sessions/guidance/service/peer_wifi_election.h"

#include <algorithm>

#include "core/domain/sm/radio_avail_table.h"
#include "core/domain/sm/transition.h"
#include "core/platform/clocks.h"
#include "core/platform/peer_wifi/peer_wifi_lanes.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/services/peer_wifi/election/peer_wifi_election.h"
#include "core/services/peer_wifi/state/local_caps.h"

namespace qv::sessions::guidance {

PeerWifiElection elect_peer_wifi_role(const wires::PeerWifiCapsAdv& local,
                                      const std::optional<wires::PeerWifiCapsAdv>& peer, std::string_view this_id,
                                      std::string_view peer_id) {
  if (!peer) return PeerWifiElection{};
  const peer_wifi::PeerWifiElection e = peer_wifi::elect_peer_wifi(local, *peer, this_id, peer_id);
  PeerWifiElection out;
  switch (e.kind) {
    case peer_wifi::PeerWifiElection::Kind::Elected: out.kind = PeerWifiElection::Kind::Ready; break;
    case peer_wifi::PeerWifiElection::Kind::Blocked: out.kind = PeerWifiElection::Kind::Blocked; break;
    case peer_wifi::PeerWifiElection::Kind::Impossible: return out;
  }
  out.role = static_cast<std::uint8_t>(e.role);
  out.blocked_on_this_device = std::any_of(e.needs.begin(), e.needs.end(),
                                           [](const peer_wifi::PeerWifiNeed& n) { return n.side == peer_wifi::NeedSide::Local; });
  return out;
}

wires::PeerWifiCapsAdv awdl_electable() { return peer_wifi::awdl_electable(); }
wires::PeerWifiCapsAdv awdl_electable(platform::PeerWifiRegistry& registry) {
  return peer_wifi::awdl_electable(registry, sm::radio_avail_table());
}

std::vector<GuidedLane> peer_wifi_lane_summary(const std::vector<GuidedLane>& ranked, const PeerWifiElection& election) {
  std::vector<GuidedLane> out = ranked;
  if (election.kind != PeerWifiElection::Kind::Impossible &&
      std::find(out.begin(), out.end(), GuidedLane::PeerWifi) == out.end()) {
    out.push_back(GuidedLane::PeerWifi);
  }
  return out;
}

bool any_direct_radio_off() {
  if (!platform::peer_wifi_registry().adapter()) return false;
  platform::peer_wifi_lane_states();
  for (sm::Radio r : {sm::Radio::WifiAp, sm::Radio::WifiSta, sm::Radio::Awdl}) {
    if (sm::radio_avail_table().state(r) == sm::RadioState::Off) return true;
  }
  return false;
}

}  // namespace qv::sessions::guidance
