/*
 * Steps through a group's members one call at a time, keeping its position in the walk object.
 */
#include "core/domain/group_send_members.h"

namespace qv {

std::optional<GroupSendMember> next_group_send_member(GroupSendMemberWalk& walk) {
  while (walk.next < walk.members.size()) {
    const std::string& id = walk.members[walk.next++];
    if (id == walk.own_account_id) continue;
    const std::optional<ContactLevel> level = walk.contacts ? walk.contacts(id) : std::nullopt;
    // A missing contact compares unequal to Friend too, so strangers end here and the live set is
    // never consulted for them.
    if (level != ContactLevel::Friend) return GroupSendMember{id, MemberRoute::NotFriend};
    const bool live = walk.live_set_in_force && walk.live_set.contains(id);
    return GroupSendMember{id, live ? MemberRoute::Live : MemberRoute::Mailbox};
  }
  return std::nullopt;
}

}  // namespace qv
