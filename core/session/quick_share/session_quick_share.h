// The core session's quick share: made on first use over the session's
// nearby pairing, it answers quick-code lines and quick-send hellos that the
// LAN control listener hands over, beacons and listens on the quick-share
// port, and reports through the listener the shell put in the session's
// quick-share slot.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/domain/error.h"
#include "core/services/quick_share/quick_share_records.h"

namespace qv::session {
class CoreSession;
}

namespace qv::quick_share {

class QuickShareService;
struct QuickSharePorts;

// The session's quick share, made when there is none yet; the errors of the
// nearby pairing (no nearby identity yet).
Result<std::shared_ptr<QuickShareService>> session_quick_share(session::CoreSession& core);
// The same, with the ports the session would give it changed by `adjust`
// when it is made here (a test's own LAN and beacon).
Result<std::shared_ptr<QuickShareService>> session_quick_share(session::CoreSession& core,
                                                              const std::function<void(QuickSharePorts&)>& adjust);
std::shared_ptr<QuickShareService> session_quick_share_if_made(session::CoreSession& core);

// The live quick-share record of `peer_id` (its last use refreshed), for the
// receive side and the control seal; none without a session or a record.
std::optional<QuickShareRecord> session_quick_share_record(session::CoreSession& core, std::string_view peer_id);

}  // namespace qv::quick_share
