// Direct Wi-Fi from the path pick: the consent for a direct link and its
// formation, this device's side of the peer Wi-Fi service's formation. The
// consent step runs the formation check, opens the formation's row, tells the
// peer to wait and asks the user; the formation sends this device's caps,
// hosts or joins, releases, probes the link and hands it over with a control
// mirror. A failure is written to the send's carry record so that the re-dial
// drops peer-wifi but keeps the user's other answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/services/peer_wifi/election/peer_wifi_election.h"
#include "core/services/peer_wifi/state/peer_wifi_error.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/guidance/service/path_pick.h"

namespace qv::sessions::guidance {

enum class DirectWifiConsent : std::uint8_t { Granted, Refused, Pending };

// What the pick hands both steps.
struct DirectWifiRequest {
  std::string transfer_id;
  std::optional<WifiPairContext> pair;
  wires::PeerWifiCapsAdv local_caps;
  std::optional<wires::PeerWifiCapsAdv> peer_caps;
  SessionId session_id{};
  std::shared_ptr<ports::ControlTransport> control;       // the anchor
  std::shared_ptr<ports::ControlTransport> control_wire;  // first wire of the mirror
  nearby::WireKind anchor_kind = nearby::WireKind::Ble;
  const nearby::ProbeContext* probe = nullptr;
};

// The formation between the two steps: begun by the consent step.
struct DirectWifiFormation {
  std::optional<peer_wifi::PeerWifiRole> role;
  std::uint64_t link = 0;
  bool consent_recorded = false;
  std::optional<peer_wifi::PeerWifiError> failed;  // the check or begin failed; reported by the formation
};

// Granted (also when the formation check failed: the formation then says
// why), or Refused when the user said no.
boost::asio::awaitable<DirectWifiConsent> direct_wifi_consent(const DirectWifiRequest& request,
                                                              DirectWifiFormation& formation);

// Forms the link: Transport "direct wi-fi link not formed: <why>", after
// updating `carry`.
boost::asio::awaitable<Result<PeerWifiOutcome>> run_direct_wifi(const DirectWifiRequest& request,
                                                                DirectWifiFormation& formation, SharedPickCarry carry,
                                                                GuidanceRegistry& registry);

}  // namespace qv::sessions::guidance
