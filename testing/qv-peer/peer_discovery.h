// Finding a peer by nearby discovery alone: the session's nearby scan runs
// until the unified device list has the peer's row with a LAN control
// address.
#pragma once

#include <chrono>
#include <string>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::peer {

// The `lan_control_addr` text of the row of `device_id`. Errors: the nearby
// routing's or the scan's start error; PeerNotReachable "device {id} not
// seen on the LAN" once `timeout` passed without such a row.
Result<std::string> find_lan_control_addr(session::CoreSession& core, const std::string& device_id,
                                                    std::chrono::milliseconds timeout);

}  // namespace qv::peer
