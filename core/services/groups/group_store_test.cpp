/*
 * Pins the group store's stored text and the rules by which its fields change. A local edit goes
 * through stamp_group_field, which raises the revision and marks the key dirty; a pulled one goes
 * through admit_synced_group_fields, which merges by revision, time and writer and leaves the
 * dirty set alone. Readers then go through group_of and its siblings, which hide removed and
 * undecodable values that the field map still holds.
 */
#include "core/services/groups/group_store.h"

#include <gtest/gtest.h>

#include "core/services/groups/synced_group.h"

namespace qv::groups {
namespace {

const std::string kOwner(64, 'a');
const std::string kWriter(64, 'd');

// The text is compared byte for byte, so a changed member order or an added space fails here. The
// group id appears in the key "group.g1" and not inside the value, and the first stamp of a key
// gives revision 1.
TEST(GroupStoreFile, IsWrittenCompactWithTheValueMembersInByteOrder) {
  EXPECT_EQ(encode_group_store(GroupStore{}), R"({"fields":{},"owner_account":""})");

  GroupStore one;
  one.owner_account = kOwner;
  stamp_group_field(one, "g1", group_to_sync_value(SyncedGroup{"g1", "Team \"A\"", {"m1", "m2"}, kOwner, -7, false}),
                    1'700'000'000, kWriter);
  EXPECT_EQ(encode_group_store(one),
            R"({"fields":{"group.g1":{"value":{"created_at":-7,"members":["m1","m2"],"name":"Team \"A\"","owner":")" +
                kOwner + R"(","removed":false},"rev":1,"ts":1700000000,"writer":")" + kWriter +
                R"("}},"owner_account":")" + kOwner + R"("})");
  // What is written reads back as it was (the dirty marks stay in memory).
  auto back = decode_group_store(encode_group_store(one));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->fields, one.fields);
  EXPECT_TRUE(back->dirty.empty());
}

// Two stamps of one key leave revision 2 with the time and writer of the second, and a single
// entry in the dirty set, which holds keys and not edits.
TEST(GroupStoreFile, AStampBumpsTheRevisionAndMarksTheKeyForThePush) {
  GroupStore s;
  stamp_group_field(s, "g", group_to_sync_value(SyncedGroup{"g", "a", {}, "o", 1, false}), 10, kWriter);
  stamp_group_field(s, "g", group_to_sync_value(SyncedGroup{"g", "b", {}, "o", 1, false}), 11, "w2");
  EXPECT_EQ(s.fields.at("group.g").rev, 2u);
  EXPECT_EQ(s.fields.at("group.g").ts, 11);
  EXPECT_EQ(s.fields.at("group.g").writer, "w2");
  EXPECT_EQ(s.dirty, (std::set<std::string>{"group.g"}));
  s.fields.at("group.g").rev = UINT64_MAX;
  stamp_group_field(s, "g", "{}", 12, kWriter);
  EXPECT_EQ(s.fields.at("group.g").rev, UINT64_MAX) << "a revision at its top stays there, never wraps to 0";
}

// Fields compare by rev, then ts, then writer, and the incoming one must be strictly greater to
// win. Rev 2 with ts 0 therefore beats rev 1 with ts 9.
TEST(GroupStoreFile, TheNewerFieldIsTheLastWritersAndATieKeepsTheLocalOne) {
  struct Row {
    const char* what;
    VersionedJsonField local, incoming;
    bool incoming_wins;
  };
  const Row rows[] = {
      {"higher rev", {"1", 1, 9, "z"}, {"2", 2, 0, "a"}, true},
      {"lower rev", {"1", 3, 0, "a"}, {"2", 2, 9, "z"}, false},
      {"same rev, later ts", {"1", 2, 5, "z"}, {"2", 2, 6, "a"}, true},
      {"same rev, earlier negative ts", {"1", 2, -1, "a"}, {"2", 2, -2, "z"}, false},
      {"same rev and ts, larger writer", {"1", 2, 5, "ab"}, {"2", 2, 5, "b"}, true},
      {"a writer that is a prefix is smaller", {"1", 2, 5, "abc"}, {"2", 2, 5, "ab"}, false},
      {"a full tie", {"1", 2, 5, "w"}, {"2", 2, 5, "w"}, false},
  };
  for (const auto& r : rows) {
    // Local values are "1" and incoming ones "2", so even the full tie shows which side was
    // picked.
    const auto& want = r.incoming_wins ? r.incoming : r.local;
    EXPECT_EQ(pick_newer_field(r.local, r.incoming), want) << r.what;
  }
}

TEST(GroupStoreFile, RemovedGroupsStayInTheFileButNoReaderSeesThem) {
  GroupStore s;
  stamp_group_field(s, "a", group_to_sync_value(SyncedGroup{"a", "A", {}, "o", 0, false}), 1, kWriter);
  stamp_group_field(s, "b", group_to_sync_value(SyncedGroup{"b", "", {}, "", 0, true}), 1, kWriter);
  stamp_group_field(s, "c", group_to_sync_value(SyncedGroup{"c", "C", {}, "o", 0, false}), 1, kWriter);
  // JSON null parses but is no object, so group d decodes to nothing. It is put in the map
  // directly, without a stamp.
  s.fields["group.d"] = {"null", 1, 1, kWriter};
  ASSERT_EQ(live_groups(s.fields).size(), 2u);
  EXPECT_EQ(live_groups(s.fields)[1].id, "c");
  EXPECT_FALSE(group_of(s.fields, "b"));
  EXPECT_FALSE(group_of(s.fields, "d"));
  EXPECT_NE(encode_group_store(s).find(R"("group.b":{"value":{"created_at":0,"members":[],"name":"","owner":"","removed":true})"),
            std::string::npos);
  // With a excluded and b removed, the scan in key order reaches c.
  EXPECT_EQ(first_live_group_outside(s.fields, {"a"})->id, "c");
  EXPECT_FALSE(first_live_group_outside(s.fields, {"a", "c"}));
}

TEST(GroupRosterMembers, EachAccountCountsOnceAtItsFirstPlaceWithinTheLimits) {
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("m" + std::to_string(i));
  std::vector<std::string> first128(many.begin(), many.begin() + 128);
  // 129 bytes is one past the limit for a member id, so of these three just "a" stays.
  std::vector<std::string> spaced = {"", std::string(129, 'x'), "a"};
  struct Row {
    const char* what;
    std::vector<std::string> listed, want;
  };
  const Row rows[] = {
      {"a repeat apart from its first", {"a", "a", "b", "a"}, {"a", "b"}},
      {"no repeat", {"c", "b", "a"}, {"c", "b", "a"}},
      {"200 members keep the first 128", many, first128},
      {"empty and over-long ids are skipped", spaced, {"a"}},
  };
  for (const auto& r : rows) EXPECT_EQ(roster_members(r.listed), r.want) << r.what;
}

}  // namespace
}  // namespace qv::groups

namespace qv::groups {
namespace {

// Each row starts from a at revision 5 and b at revision 1, two live groups under a cap of two. A
// revision may rise by at most 1,000,000: 1,000,005 against 5 is taken, while 1,000,006 is refused
// and its key listed as unmergeable. Losing a merge is no refusal, so the tie row changes nothing
// and lists nothing.
TEST(GroupSyncAdmission, PulledGroupsMergeByLastWriterWithinTheCapAndTheRevisionJump) {
  const std::string live = group_to_sync_value(SyncedGroup{"x", "Mine", {"m"}, "o", 1, false});
  const std::string theirs = group_to_sync_value(SyncedGroup{"x", "Theirs", {"m"}, "o", 1, false});
  GroupBounds bounds;
  bounds.live_groups_max = 2;
  struct Row {
    const char* what;
    VersionedJsonFields incoming;
    bool changed;
    std::vector<std::string> unmergeable;
    std::string name_after;  // of group.a
  };
  const Row rows[] = {
      {"a tie on rev and ts with a smaller writer keeps ours", {{"group.a", {theirs, 5, 9, "a"}}}, false, {}, "Mine"},
      {"a higher revision wins", {{"group.a", {theirs, 6, 0, "a"}}}, true, {}, "Theirs"},
      {"a million above ours is taken", {{"group.a", {theirs, 1'000'005, 0, "a"}}}, true, {}, "Theirs"},
      {"more than a million above is refused", {{"group.a", {theirs, 1'000'006, 0, "a"}}}, false, {"group.a"}, "Mine"},
      {"a value that is no group is refused", {{"group.a", {"[1]", 9, 0, "a"}}}, false, {"group.a"}, "Mine"},
      {"a new key while the map is full is refused, an update still applies",
       {{"group.a", {theirs, 6, 0, "a"}}, {"group.c", {theirs, 1, 0, "a"}}},
       true,
       {"group.c"},
       "Theirs"},
      {"other keys are not looked at", {{"contact.z", {"[1]", 1, 0, "a"}}}, false, {}, "Mine"},
  };
  for (const auto& r : rows) {
    GroupStore s;
    s.fields["group.a"] = {live, 5, 9, "w"};
    s.fields["group.b"] = {live, 1, 9, "w"};
    const auto got = admit_synced_group_fields(s, r.incoming, bounds);
    EXPECT_EQ(got.changed, r.changed) << r.what;
    EXPECT_EQ(got.unmergeable, r.unmergeable) << r.what;
    // Group a stays live in every row, so there is a value to dereference.
    EXPECT_EQ(group_of(s.fields, "a")->name, r.name_after) << r.what;
    EXPECT_TRUE(s.dirty.empty()) << r.what << ": a pulled field is never pushed back";
    EXPECT_FALSE(s.fields.contains("group.c")) << r.what;
  }
}

}  // namespace
}  // namespace qv::groups
