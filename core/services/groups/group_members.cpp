/*
 * Checks the accounts asked for in a group change and works out the difference from the present
 * group. The list that validate_group_members accepts is the input plan_group_changes expects; the
 * plan itself checks no friendship and no limit.
 */
#include "core/services/groups/group_members.h"

#include <algorithm>

#include "core/services/friends/synced_contact.h"

namespace qv::groups {
namespace group_members_detail {

bool holds(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace group_members_detail

using group_members_detail::holds;

std::expected<std::vector<std::string>, GroupError> validate_group_members(const std::vector<std::string>& requested,
                                                                           const std::vector<std::string>& current,
                                                                           const VersionedJsonFields& contacts,
                                                                           std::size_t max_members) {
  std::vector<std::string> accepted;
  for (const auto& account : requested) {
    // Duplicates are skipped before any check, so they neither fail nor count toward the limit.
    if (holds(accepted, account)) continue;
    if (!holds(current, account)) {
      const auto contact = friends::synced_contact_of(contacts, account);
      // Tombstones already come back as no contact; the level test turns away blocked ones. The
      // first account that fails ends the check and is the one named.
      if (!contact || contact->level != ContactLevel::Friend) return std::unexpected(GroupMemberNotFriend{account});
    }
    accepted.push_back(account);
  }
  if (accepted.size() > max_members) return std::unexpected(TooManyGroupMembers{max_members});
  return accepted;
}

GroupChanges plan_group_changes(const SyncedGroup& group, std::string_view name,
                                const std::vector<std::string>& accepted, std::string_view own_account) {
  GroupChanges out;
  if (name != group.name) out.new_name = std::string(name);
  for (const auto& a : accepted)
    if (!holds(group.members, a)) out.added.push_back(a);
  // An owner or own account missing from `accepted` is passed over silently, not reported as an
  // error.
  for (const auto& m : group.members)
    if (!holds(accepted, m) && m != group.owner && m != own_account) out.removed.push_back(m);
  return out;
}

}  // namespace qv::groups
