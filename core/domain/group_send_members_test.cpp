/*
 * Runs whole walks over small member lists and compares the complete sequence of members and
 * routes. make_walk stands in for the fan-out's preparation, and walk_all drains the walk until it
 * yields nothing.
 */
#include "core/domain/group_send_members.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qv {
namespace {

const std::string kOwn = "own";

// A contact-store copy: account id to level; ids absent here have no contact
// (or one whose value does not decode).
GroupSendMemberWalk make_walk(std::vector<std::string> members, std::map<std::string, ContactLevel> contacts,
                              bool in_force, std::unordered_set<std::string> live) {
  GroupSendMemberWalk w;
  w.members = std::move(members);
  w.own_account_id = kOwn;
  // The lookup owns its map by move, so it stays valid after make_walk returns.
  w.contacts = [contacts = std::move(contacts)](std::string_view id) -> std::optional<ContactLevel> {
    // The map is keyed by std::string and its default ordering takes no string_view, hence the
    // temporary string.
    auto it = contacts.find(std::string(id));
    if (it == contacts.end()) return std::nullopt;
    return it->second;
  };
  w.live_set_in_force = in_force;
  w.live_set = std::move(live);
  return w;
}

// Takes the walk by reference, so the caller can go on to test it at its end position.
std::vector<GroupSendMember> walk_all(GroupSendMemberWalk& w) {
  std::vector<GroupSendMember> out;
  while (auto m = next_group_send_member(w)) out.push_back(*m);
  return out;
}

TEST(GroupSendMembers, ClassifiesEachMember) {
  using enum MemberRoute;
  using enum ContactLevel;
  // "OWN" is a friend that differs from kOwn only in case; it has to be served, while "own" is
  // skipped.
  const std::map<std::string, ContactLevel> contacts = {
      {"A", Friend}, {"B", Friend}, {"blocked", Blocked}, {"removed", Removed}, {"OWN", Friend}};
  struct Case {
    const char* name;
    std::vector<std::string> members;
    bool in_force;
    std::unordered_set<std::string> live;
    std::vector<GroupSendMember> expected;
  };
  const std::vector<Case> cases = {
      {"only this account", {kOwn, kOwn}, true, {kOwn}, {}},
      {"empty group", {}, true, {}, {}},
      {"own id skipped wherever it stands", {kOwn, "A", kOwn, "B"}, false, {}, {{"A", Mailbox}, {"B", Mailbox}}},
      {"live friend", {"A", "B"}, true, {"A"}, {{"A", Live}, {"B", Mailbox}}},
      {"live set not in force", {"A"}, false, {"A"}, {{"A", Mailbox}}},
      {"empty live set", {"A"}, true, {}, {{"A", Mailbox}}},
      {"not friends",
       {"blocked", "removed", "stranger"},
       true,
       {"blocked", "removed", "stranger"},
       {{"blocked", NotFriend}, {"removed", NotFriend}, {"stranger", NotFriend}}},
      {"duplicates kept", {"A", "A"}, true, {"A"}, {{"A", Live}, {"A", Live}}},
      {"case matters for own id and lookups", {"OWN", "a"}, true, {"OWN"}, {{"OWN", Live}, {"a", NotFriend}}},
      {"live set compared exactly", {"A"}, true, {"a", "A "}, {{"A", Mailbox}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh walk, because walking advances the position stored in it.
    auto w = make_walk(c.members, contacts, c.in_force, c.live);
    EXPECT_EQ(walk_all(w), c.expected);
    // The position now equals the number of members, so another call finds nothing and leaves it
    // unchanged.
    EXPECT_EQ(next_group_send_member(w), std::nullopt) << "the walk stays at its end";
  }
}

}  // namespace
}  // namespace qv
