// Whether a live BLE connection reaches a device: its BLE handle is known
// and a connection object exists for that handle.
#pragma once

#include <string_view>

namespace qv::ble {
class BleLink;
}

namespace qv::session {

class CoreSession;

// False without a BLE link, without a handle for the device, or when the
// handle's connection is gone.
bool offer_peer_link(const ble::BleLink* link, std::string_view device_id);
bool offer_peer_link(CoreSession& core, std::string_view device_id);

}  // namespace qv::session
