// One lane of a paired peer's BLE control link that carries an account
// invite: every message goes out sealed under the link's control seal for the
// lane, and only frames the peer's pairing key opens for this lane come in.
// The lane belongs to the link's mux, which routes the peer's frames of the
// lane here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ports/transports/control_transport.h"
#include "core/services/enroll/enroll_carrier.h"

namespace qv::ble {
class BleLink;
}

namespace qv::session {

// `lane` is the link's mux lane for `lane_id`.
std::shared_ptr<ports::ControlTransport> sealed_invite_lane(std::weak_ptr<ble::BleLink> link, std::string peer_device_id,
                                                            std::array<std::uint8_t, 16> lane_id,
                                                            std::shared_ptr<ports::ControlTransport> lane);

// The enrollment carrier over a new sealed lane `lane_id` of the proven link
// to `device_id`; none when no pump serves the link or its lane cap is
// reached.
std::unique_ptr<enroll::EnrollCarrier> invite_lane_carrier(const std::shared_ptr<ble::BleLink>& link,
                                                           const std::string& device_id,
                                                           const std::array<std::uint8_t, 16>& lane_id);

}  // namespace qv::session
