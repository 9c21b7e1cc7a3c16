// The roster re-read: the account server decides which groups exist and who
// is in them; this device's group store is its cache. Every difference is
// written as a change made here (so the account's other devices get it by
// the next sync), groups the server no longer lists are marked removed, and
// groups.json is saved.
//
// Blocks on the network and the disk: call from a plain (offload) thread
// with no store lock held.
#pragma once

#include <vector>

#include "core/domain/error.h"
#include "core/services/groups/synced_group.h"

namespace qv::session {
class CoreSession;
}

namespace qv::groups {

struct GroupServer;

// Fetches the roster and folds it into the store. A group new to the store
// is taken only while fewer than the bound's live groups are held. Answers
// the live groups; a client, credential or fetch failure changes nothing.
// A failed save is only logged. Tells the friend listener GroupsChanged when
// anything changed.
Result<std::vector<SyncedGroup>> reload_group_roster(session::CoreSession& core);
// The same with a server already opened.
Result<std::vector<SyncedGroup>> reload_group_roster(session::CoreSession& core, const GroupServer& server);

// The re-read after a group change; a failure is logged, never reported.
void refresh_groups_logged(session::CoreSession& core, const GroupServer& server);

}  // namespace qv::groups
