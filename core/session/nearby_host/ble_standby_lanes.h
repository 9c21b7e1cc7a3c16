// The BLE standby lanes of the core's live session mirrors: a session whose
// control runs on a LAN line (or any other wire) also holds a lane of the
// peer's authenticated post-pairing BLE link, so losing that line leaves it a
// control wire. The lane is armed when the link is adopted (every live
// mirror of the peer) and when a session registers its mirror while such a
// link is up; a lane the peer opens for a session joins that session's
// mirror.
#pragma once

#include <memory>
#include <string_view>

#include "core/session/nearby_host/nearby_host_state.h"
#include "core/transports/ble/session_lane_port.h"

namespace qv::nearby {

// The port the session's BLE link asks about its peers' live mirrors.
std::shared_ptr<ble::SessionLanePort> make_session_lane_port(std::weak_ptr<session::CoreSession> core);

// Gives the peer's registered mirror of `sid` its standby lane when the peer
// has an authenticated post-pairing link and the mirror holds no Ble wire.
void arm_session_ble_standby(session::CoreSession& core, std::string_view peer, const SessionKey16& sid);

}  // namespace qv::nearby
