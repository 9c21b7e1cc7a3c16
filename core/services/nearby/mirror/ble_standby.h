// Re-arming BLE as a standby control wire: when a BLE link to a peer has been
// authenticated again (reconnect proof, friend dial, link binding), every live
// session mirror of that peer gets a session lane on the link as its Ble
// wire, so losing the LAN later still leaves the session a control wire.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/services/nearby/mirror/control_mirror.h"

namespace qv::nearby {

using MirrorSessionId = std::array<std::uint8_t, 16>;

// Opens the lane of one session on the peer's post-pairing BLE link; null
// when the peer has no such link or the lane cannot be routed.
using SessionLaneOpener =
    std::function<std::shared_ptr<ports::ControlTransport>(std::string_view peer_device_id, const MirrorSessionId& sid)>;

// For each of the peer's live mirrors (with their session ids) whose lane
// opens, admits it as a Ble wire and logs "BLE re-armed as standby control on
// a live session mirror". Gives how many mirrors admitted their lane.
std::size_t rearm_ble_standby_control(std::string_view peer_device_id, std::string_view ble_conn_key,
                                      const std::vector<std::pair<MirrorSessionId, std::shared_ptr<ControlMirror>>>& mirrors,
                                      const SessionLaneOpener& open_lane);

}  // namespace qv::nearby
