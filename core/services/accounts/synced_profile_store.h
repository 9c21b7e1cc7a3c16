// Stores the synced profile fields another device of the account delivered
// (an enrollment that completes hands over the fields its result carries).
// Blocking on the disk: call from a plain thread.
#pragma once

#include <vector>

#include "core/services/accounts/profile_fields.h"

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

// Under "link state write lock": reads server_link.json (a missing file is
// the default state), merges the updates in order, and when any was stored
// projects them onto the username, avatar and e-mail list and rewrites the
// file, which empties the link memo. An empty list, or one whose updates are
// all refused, touches nothing. A file that does not decode is moved aside
// ("server_link.json.corrupt-<secs>") and the merge starts from the default
// state; a file that exists but cannot be read, or that could not be moved
// aside, is left as it is and nothing is written. Never fails: a failed
// write is logged and leaves the old file.
void store_synced_profile_fields(session::CoreSession& core, const std::vector<ProfileFieldUpdate>& updates);

}  // namespace qv::accounts
