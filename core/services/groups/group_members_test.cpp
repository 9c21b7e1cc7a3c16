/*
 * Runs the member check and the change plan over tables of rows, each with its full expected
 * result. Contacts are built with the real encoder and key function, so the check reads them as it
 * would from the store. Both tests share no state.
 */
#include "core/services/groups/group_members.h"

#include <gtest/gtest.h>

#include "core/services/friends/synced_contact.h"

namespace qv::groups {
namespace {

// Each contact holds little but its account and level, which is all the member check depends on. A
// repeated account would overwrite the earlier one, as both have the same key.
VersionedJsonFields contacts_of(const std::vector<std::pair<std::string, ContactLevel>>& list) {
  VersionedJsonFields out;
  for (const auto& [account, level] : list) {
    friends::SyncedContact c;
    c.account_id = account;
    c.level = level;
    out[friends::contact_key(account)] = {friends::contact_to_sync_value(c), 1, 1, "w"};
  }
  return out;
}

TEST(GroupMembers, OnlyFriendsOrPresentMembersAreTakenEachOnceWithinTheLimit) {
  const auto contacts = contacts_of({{"f1", ContactLevel::Friend},
                                     {"f2", ContactLevel::Friend},
                                     {"f3", ContactLevel::Friend},
                                     {"bl", ContactLevel::Blocked},
                                     {"rm", ContactLevel::Removed}});
  // Each row runs against the same contacts and a limit of 2. In the last row four accounts exceed
  // that limit, yet the stranger "zz" is reported, because the size is compared only after the
  // loop.
  struct Row {
    const char* what;
    std::vector<std::string> requested, current;
    std::expected<std::vector<std::string>, GroupError> want;
  };
  const Row rows[] = {
      {"friends in request order, each once", {"f2", "f1", "f2"}, {}, std::vector<std::string>{"f2", "f1"}},
      {"a present member needs no contact", {"old", "f1"}, {"old"}, std::vector<std::string>{"old", "f1"}},
      {"a stranger", {"f1", "zz"}, {}, std::unexpected(GroupMemberNotFriend{"zz"})},
      {"a blocked contact", {"bl"}, {}, std::unexpected(GroupMemberNotFriend{"bl"})},
      {"a removed contact", {"rm"}, {}, std::unexpected(GroupMemberNotFriend{"rm"})},
      {"three over a limit of two", {"f1", "f2", "f3"}, {}, std::unexpected(TooManyGroupMembers{2})},
      {"a duplicate does not count toward the limit", {"f1", "f2", "f1"}, {}, std::vector<std::string>{"f1", "f2"}},
      {"the friend check comes before the limit", {"f1", "f2", "f3", "zz"}, {},
       std::unexpected(GroupMemberNotFriend{"zz"})},
  };
  for (const auto& r : rows) {
    const auto got = validate_group_members(r.requested, r.current, contacts, 2);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.what;
    if (got) {
      EXPECT_EQ(*got, *r.want) << r.what;
    } else {
      // The error structs define no equality, so their converted texts are compared. These carry
      // the account or the limit, so a wrong account fails as well as a wrong kind.
      EXPECT_EQ(map_group_error(got.error()).text, map_group_error(r.want.error()).text) << r.what;
    }
  }
}

TEST(GroupMembers, AChangeNeverRemovesTheOwnerOrThisAccount) {
  // The owner "own" and this account "me" are different members, so each of the two exemptions
  // from removal is tested on its own.
  const SyncedGroup g{"g", "Team", {"own", "a", "b", "me"}, "own", 0, false};
  struct Row {
    const char* what;
    std::string name;
    std::vector<std::string> accepted;
    GroupChanges want;
  };
  // "Team " with a trailing space counts as a new name, since nothing is trimmed. In the third row
  // "me" is already present and so not added, and "own" is missing from the list but not removed.
  const Row rows[] = {
      {"nothing changed", "Team", {"own", "a", "b", "me"}, {}},
      {"a rename only", "Team ", {"own", "a", "b", "me"}, {"Team ", {}, {}}},
      {"adds in accepted order, removals in member order", "Team", {"d", "me", "c"}, {{}, {"d", "c"}, {"a", "b"}}},
      {"an empty list removes all but the owner and this account", "Team", {}, {{}, {}, {"a", "b"}}},
  };
  for (const auto& r : rows) EXPECT_EQ(plan_group_changes(g, r.name, r.accepted, "me"), r.want) << r.what;
}

}  // namespace
}  // namespace qv::groups
