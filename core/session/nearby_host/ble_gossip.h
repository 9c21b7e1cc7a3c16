// One control line to a sibling over its proven BLE link: the seed-epoch
// announce and the profile gossip ride the link the certificates proved,
// sealed for the device.
#pragma once

#include <string_view>

#include "core/wires/control/control_message.h"

namespace qv::session {
class CoreSession;
}

namespace qv::nearby {

// Sends `message` sealed to `device_id` over its recorded BLE handle, which
// must be an authenticated link of that device that no post-pairing session
// serves. False (nothing sent) when any of it is missing or the write fails.
bool send_gossip_over_ble(session::CoreSession& core, std::string_view device_id, const wires::ControlMessage& message);

// The device's recorded BLE handle is a link authenticated as that device:
// what a send above needs besides the write.
bool ble_gossip_link_proven(session::CoreSession& core, std::string_view device_id);

}  // namespace qv::nearby
