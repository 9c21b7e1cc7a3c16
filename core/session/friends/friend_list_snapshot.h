// The local friends as the friend list shows them: each friend's row and the
// reset time its contact carries, read from one decode of each contact under
// one hold of the contact store's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/session/friends/friend_operations.h"

namespace qv::friends {

struct FriendListEntry {
  FriendRow row;
  std::optional<std::int64_t> reset_at;  // the contact's signed value
};

// In key order (by account id).
std::vector<FriendListEntry> friend_list_snapshot(session::CoreSession& core);

}  // namespace qv::friends
