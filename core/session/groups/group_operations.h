// The group commands' bodies: create, change, delete and leave go to the
// account server first, then re-read the roster into the local store (they
// never write the store themselves); the list answers from the store.
//
// Each blocks on the network: call from a plain (offload) thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/groups/synced_group.h"

namespace qv::session {
class CoreSession;
}

namespace qv::groups {

// The new group's id. When the group was made but a member's add failed, the
// first such failure (the group is in the store all the same).
Result<std::string> create_group_core(session::CoreSession& core, std::string_view name,
                                      const std::vector<std::string>& members);
// `members` is the whole new list; neither the owner nor this account is
// ever removed by it. An unchanged name is not sent.
Status update_group_core(session::CoreSession& core, std::string_view group_id, std::string_view name,
                         const std::vector<std::string>& members);
// The server decides whether this account may delete it.
Status delete_group_core(session::CoreSession& core, std::string_view group_id);
Status leave_group_core(session::CoreSession& core, std::string_view group_id);
// The live groups of the store, in id order.
std::vector<SyncedGroup> list_groups_core(session::CoreSession& core);

}  // namespace qv::groups
