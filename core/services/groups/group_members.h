// Which accounts a group change may name, and what a change sends: the pure
// half of the group operations. Thread-safe; the caller holds "contact store
// lock" or a copy for the contacts.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/versioned_json_fields.h"
#include "core/services/groups/group_error.h"
#include "core/services/groups/synced_group.h"

namespace qv::groups {

// The requested accounts in order, each once (its first place counts): one
// already in `current` is taken as it is, any other must be a friend in
// `contacts`. More than `max_members` accepted is refused, after every
// account passed the friend check.
std::expected<std::vector<std::string>, GroupError> validate_group_members(const std::vector<std::string>& requested,
                                                                           const std::vector<std::string>& current,
                                                                           const VersionedJsonFields& contacts,
                                                                           std::size_t max_members);

struct GroupChanges {
  std::optional<std::string> new_name;  // only when it differs byte for byte
  std::vector<std::string> added;       // in accepted order
  std::vector<std::string> removed;     // in current order
  friend bool operator==(const GroupChanges&, const GroupChanges&) = default;
};

// From `group` to `name` and the `accepted` members. Neither the owner nor
// `own_account` is ever removed: an update only adds and removes others.
GroupChanges plan_group_changes(const SyncedGroup& group, std::string_view name,
                                const std::vector<std::string>& accepted, std::string_view own_account);

}  // namespace qv::groups
