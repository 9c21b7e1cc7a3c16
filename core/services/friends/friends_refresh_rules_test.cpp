/*
 * Checks the pin plan, the removal plan and the handle write-back on small stores built in memory.
 * One helper fills a store with contacts at chosen levels, another makes listing entries from bare
 * account names, and the tests compare the resulting plans or the edited store with what they
 * expect.
 */
#include "core/services/friends/friends_refresh_rules.h"

#include <gtest/gtest.h>

namespace qv::friends {
namespace {

ContactStore store_of(std::initializer_list<std::pair<const char*, ContactLevel>> contacts) {
  ContactStore store;
  for (const auto& [account, level] : contacts) {
    SyncedContact c;
    c.level = level;
    c.pubkey.fill(1);
    c.handle = "old";
    put_contact_field(store, account, c, 1, "w");
  }
  // Cleared after the setup writes, so that a key found here later can only come from the call
  // under test.
  store.changed_keys.clear();
  return store;
}

std::vector<wires::FriendResp> listing(std::initializer_list<const char*> accounts) {
  std::vector<wires::FriendResp> out;
  // The user name stays empty: the planners read only the account, and the write-back would skip
  // such an entry.
  for (const char* a : accounts) out.push_back({a, ""});
  return out;
}

TEST(FriendsRefreshRules, TheListingPinsNewAndUnfriendedAccountsButNeverUndoesABlock) {
  // One contact per stored level, while the listing below adds "new", which has no stored field. A
  // removed contact is planned like an absent one, and "friend" appears in neither list because it
  // is already in place.
  const auto store = store_of({{"friend", ContactLevel::Friend}, {"gone", ContactLevel::Removed},
                               {"blocked", ContactLevel::Blocked}});
  const auto plan = plan_friend_pins(store.fields, listing({"friend", "gone", "blocked", "new"}));
  EXPECT_EQ(plan.to_pin, (std::vector<std::string>{"gone", "new"}));
  EXPECT_EQ(plan.blocked_locally, std::vector<std::string>{"blocked"});
}

TEST(FriendsRefreshRules, RemovalsFollowTheListingUnlessItConfirmsNoLocalFriend) {
  const auto three = store_of({{"a", ContactLevel::Friend}, {"b", ContactLevel::Friend}, {"c", ContactLevel::Friend}});
  struct Case {
    const char* name;
    // Held by reference, so the stores named in the table must outlive it; both are locals
    // declared before it.
    const ContactStore& store;
    std::vector<wires::FriendResp> listed;
    std::vector<std::string> removals;
    bool refused;
  };
  const ContactStore none;
  const std::vector<Case> cases = {
      {"a listing that names none of three", three, listing({"x", "y"}), {}, true},
      {"an empty listing with no local friends", none, listing({}), {}, false},
      {"a listing that keeps two of three", three, listing({"a", "c"}), {"b"}, false},
      {"a listing that keeps all", three, listing({"a", "b", "c", "d"}), {}, false},
  };
  // The rows sit on both sides of the refusal rule: three missing of three refuses, one missing of
  // three removes just "b", and zero of zero is no refusal. The extra "d" in the last row has no
  // effect on removals.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_friend_removals(c.store.fields, c.listed);
    EXPECT_EQ(plan.removals, c.removals);
    EXPECT_EQ(plan.refused, c.refused);
    EXPECT_EQ(plan.pinned, list_synced_contacts(c.store.fields).size());
    EXPECT_EQ(plan.listed, c.listed.size());
  }
}

TEST(FriendsRefreshRules, AListedUserNameBecomesTheHandleInPlaceCutTo128Bytes) {
  auto store = store_of({{"a", ContactLevel::Friend}, {"blocked", ContactLevel::Blocked}});
  // A copy, not a reference, so it keeps the values from before the write for the comparisons
  // below.
  const auto before = store.fields.at("contact.a");
  std::vector<wires::FriendResp> listed = {{"a", std::string(200, 'n')}, {"blocked", "b2"}, {"stranger", "s"}};
  ASSERT_TRUE(write_back_listed_handles(store, listed));
  const auto& after = store.fields.at("contact.a");
  EXPECT_EQ(synced_contact_of(store.fields, "a")->handle, std::string(128, 'n'));
  EXPECT_EQ(after.rev, before.rev);
  EXPECT_EQ(after.ts, before.ts);
  EXPECT_EQ(after.writer, before.writer);
  EXPECT_TRUE(store.changed_keys.empty());
  // Only contacts at friend level take a listed name: the blocked one keeps its old handle, and an
  // account without a stored contact gains no field.
  EXPECT_EQ(synced_contact_of(store.fields, "blocked")->handle, "old");
  EXPECT_FALSE(store.fields.contains("contact.stranger"));
  // The same names again change nothing.
  EXPECT_FALSE(write_back_listed_handles(store, listed));
}

}  // namespace
}  // namespace qv::friends
