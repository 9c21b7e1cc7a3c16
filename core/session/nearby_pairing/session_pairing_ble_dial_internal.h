// The session's answer to a pairing started over BLE: the session's BLE link
// parks the pairing and dials, the unified device list says where the target
// is, and the landed link is adopted for the verified peer or released.
#pragma once

#include <memory>

#include "core/services/pairing/pairing_ble_dial.h"

namespace qv::session {
class CoreSession;
}

namespace qv::pairing {

std::shared_ptr<PairingBleDial> session_pairing_ble_dial(std::weak_ptr<session::CoreSession> core);

}  // namespace qv::pairing
