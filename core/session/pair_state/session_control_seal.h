// The core session's control seal as its BLE link uses it: opening a paired,
// quick-share or cert-linked peer's "sealed" carriers under the peer's
// control-seal context, sealing the replies on the carrier's lane, and this
// device's seal-salt advert for a paired peer (with its MAC, so the peer can
// tell the advert is ours).
//
// Thread-safe; holds the session weakly.
#pragma once

#include <memory>

#include "core/transports/ble/ble_link_ports.h"

namespace qv::session {
class CoreSession;
}

namespace qv::pair_state {

std::shared_ptr<ble::ControlSealPort> make_session_control_seal(session::CoreSession& core);

}  // namespace qv::pair_state
