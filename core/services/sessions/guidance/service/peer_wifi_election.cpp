#include "core/services/sessions/guidance/service/peer_wifi_election.h"

#include <algorithm>

namespace qv::sessions::guidance {

PeerWifiElection elect_peer_wifi_role(const wires::PeerWifiCapsAdv&, const std::optional<wires::PeerWifiCapsAdv>&,
                                      std::string_view, std::string_view) {
  return PeerWifiElection{};
}

wires::PeerWifiCapsAdv awdl_electable() { return wires::PeerWifiCapsAdv{}; }

std::vector<GuidedLane> peer_wifi_lane_summary(const std::vector<GuidedLane>& ranked, const PeerWifiElection& election) {
  std::vector<GuidedLane> out = ranked;
  if (election.kind != PeerWifiElection::Kind::Impossible &&
      std::find(out.begin(), out.end(), GuidedLane::PeerWifi) == out.end()) {
    out.push_back(GuidedLane::PeerWifi);
  }
  return out;
}

bool any_direct_radio_off() { return false; }

}  // namespace qv::sessions::guidance
