// The walk over a group's members that tells a group send how to serve each
// one: live first, through the server mailbox, or not at all.
//
// Pure: it reads only what the fan-out prepared before the walk (its copies of
// the contacts and of the live set, each taken under its own lock) and takes
// no lock itself. Runs on the fan-out's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/domain/contact_level.h"

namespace qv {

enum class MemberRoute : std::uint8_t {
  Live,       // offer the send live first; on failure deposit in the mailbox
  Mailbox,    // deposit the send's files in the server mailbox straight away
  NotFriend,  // send nothing; the outcome is recorded as "not a friend"
};

// The level of the synced contact stored for an account id in the fan-out's
// copy of the contact store, or none when there is no contact field for it or
// its value does not decode as a contact. Called once per member, on the walk's task.
using ContactLevelLookup = std::function<std::optional<ContactLevel>(std::string_view account_id)>;

struct GroupSendMemberWalk {
  std::vector<std::string> members;  // account ids, in the group record's order
  std::size_t next = 0;              // position of the next member to look at
  std::string own_account_id;        // this account; never served
  ContactLevelLookup contacts;       // over the fan-out's copy of the synced contacts
  bool live_set_in_force = false;    // a registered signalling connection was found
  std::unordered_set<std::string> live_set;  // friend accounts present through the server now
};

struct GroupSendMember {
  std::string account_id;
  MemberRoute route = MemberRoute::NotFriend;
  bool operator==(const GroupSendMember&) const = default;
};

// The next member to serve and its route, or none at the end of the walk (and
// on every call after it). This account's own id is skipped wherever it
// stands; other ids are given as often as they are listed. Ids are compared
// byte for byte, without case folding or trimming. Cannot fail.
std::optional<GroupSendMember> next_group_send_member(GroupSendMemberWalk& walk);

}  // namespace qv
