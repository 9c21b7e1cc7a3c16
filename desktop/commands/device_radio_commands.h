// The device and radio commands' core sides that tests drive directly.
#pragma once

#include <memory>
#include <string_view>

#include "core/domain/error.h"

namespace qv::ble {
class BleLink;
}
namespace qv::session {
class CoreSession;
}

namespace qv::desktop {

// retry_connect's core side: InvalidArgument "retry_connect: '{key}' is not a
// device we may dial" without a BLE link or when the link may not dial the
// device; otherwise the device's reconnect back-off is reset and its
// reconnect armed.
Status retry_connect_body(const std::shared_ptr<ble::BleLink>& link, std::string_view device_key);

// Hands the current phases to the peer-phase slot: one transfer phase per
// peer of the core's peer-transfer table (ascending key order), then one link
// state per row of the BLE link table.
void replay_peer_phases(session::CoreSession& core);

}  // namespace qv::desktop
