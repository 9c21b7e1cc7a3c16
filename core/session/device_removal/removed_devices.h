// Which devices this account no longer counts among its own: those the
// server lists as revoked (the session's set, filled at open and by the
// revocation path) and those the account's own rotation chain removed (the
// rotation store). The nearby road asks both before it treats a device as a
// sibling or serves its account notices.
#pragma once

#include <string_view>

namespace qv::session {

class CoreSession;

// The session's set of revoked devices holds the id. Never blocks.
bool revoked_on_account(CoreSession& core, std::string_view device_id);

// A record of the rotation store removed the device. An unreadable or empty
// store answers false. Reads the store from the disk: callers on a runtime
// worker wrap it in run_blocking.
bool removed_by_rotation_chain(CoreSession& core, std::string_view device_id);

}  // namespace qv::session
