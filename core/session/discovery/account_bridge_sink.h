// The core session's side of the account bridge: a heard device of this
// account becomes a LAN sighting in the unified device list.
#pragma once

#include <memory>

#include "core/services/discovery/account_lane/account_bridge.h"

namespace qv::session {

class CoreSession;

// Over a weak handle: a core that is gone shows nothing and withdraws nothing.
// A device is shown only when it is in the roster and not pending revocation;
// it is named by its certificate (else the first 8 characters of its id) and
// typed by it (else "unknown").
discovery::BridgeSink session_bridge_sink(std::weak_ptr<CoreSession> core);

}  // namespace qv::session
