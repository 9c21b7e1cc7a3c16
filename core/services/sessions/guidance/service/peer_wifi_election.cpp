#include "core/services/sessions/guidance/service/peer_wifi_election.h"

namespace qv::sessions::guidance {

PeerWifiElection elect_peer_wifi_role(const wires::PeerWifiCapsAdv&, const std::optional<wires::PeerWifiCapsAdv>&,
                                      std::string_view, std::string_view) {
  return PeerWifiElection{};
}

}  // namespace qv::sessions::guidance
