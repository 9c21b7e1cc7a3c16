// GroupError: how the group operations fail before the failure leaves the
// core as a QvError. Plain values; pure, thread-safe functions.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "core/domain/error.h"
#include "core/wires/server_api/server_api_error.h"

namespace qv::groups {

struct GroupNotFound {
  std::string group_id;
};
struct GroupMemberNotFriend {
  std::string account_id;
};
struct TooManyGroupMembers {
  std::size_t limit = 0;
};

using GroupError = std::variant<wires::ServerApiError, GroupNotFound, GroupMemberNotFriend, TooManyGroupMembers>;

// A server failure converts as every server failure does; the others are
// InvalidArgument "group {} not found", "account {} is not a friend" and
// "too many group members (max {})".
QvError map_group_error(const GroupError& e);

}  // namespace qv::groups
