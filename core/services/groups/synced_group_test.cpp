/*
 * Checks how a stored group value decodes at the edge of each limit, and which entries of a field
 * map count as live groups. Values are written as raw JSON text instead of through
 * group_to_sync_value, because that function could not produce wrong types or unknown members.
 */
#include "core/services/groups/synced_group.h"

#include <gtest/gtest.h>

namespace qv::groups {
namespace {

// Each member's limit, on the value as another device may have written it.
TEST(SyncedGroup, DecodesEachMemberWithinItsLimit) {
  const std::string long_member(129, 'm');
  const std::string owner128(128, 'o');
  // 255 ASCII bytes then "é" (two bytes): the cut falls inside it.
  const std::string name_across = std::string(255, 'n') + "\xC3\xA9";
  std::string many = "[";
  // Builds a JSON array of 130 strings, "0" to "129", two more than a group may hold.
  for (int i = 0; i < 130; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]";
  struct Row {
    const char* what;
    std::string value;
    std::optional<SyncedGroup> want;
  };
  // A bad member costs just itself: the rest of the value still decodes, and an unknown one such
  // as "extra" is ignored. Limits are tried on both sides, as with an owner of 128 bytes, which is
  // kept, and one of 129, which becomes empty and is not cut.
  const Row rows[] = {
      {"not an object", "[1]", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"empty object", "{}", SyncedGroup{"g", "", {}, "", 0, false}},
      {"every member",
       R"({"name":"Team","members":["a","b"],"owner":"o","created_at":-5,"removed":true,"extra":1})",
       SyncedGroup{"g", "Team", {"a", "b"}, "o", -5, true}},
      {"a name cut before the character that crosses 256 bytes", R"({"name":")" + name_across + R"("})",
       SyncedGroup{"g", std::string(255, 'n'), {}, "", 0, false}},
      {"a name that is no text", R"({"name":7})", SyncedGroup{"g", "", {}, "", 0, false}},
      {"members: only texts of 1 to 128 bytes",
       R"({"members":["",1,")" + long_member + R"(","ok",null,")" + std::string(128, 'x') + R"("]})",
       SyncedGroup{"g", "", {"ok", std::string(128, 'x')}, "", 0, false}},
      {"members: the first 128", R"({"members":)" + many + "}", std::nullopt},
      {"an owner of 128 bytes", R"({"owner":")" + owner128 + R"("})", SyncedGroup{"g", "", {}, owner128, 0, false}},
      {"an owner of 129 bytes", R"({"owner":")" + owner128 + R"(o"})", SyncedGroup{"g", "", {}, "", 0, false}},
      {"created_at past the signed range", R"({"created_at":9223372036854775808})", SyncedGroup{"g", "", {}, "", 0, false}},
      {"created_at at the signed bound", R"({"created_at":9223372036854775807})",
       SyncedGroup{"g", "", {}, "", 9223372036854775807, false}},
      {"created_at fractional", R"({"created_at":1.5})", SyncedGroup{"g", "", {}, "", 0, false}},
      {"removed that is no boolean", R"({"removed":1})", SyncedGroup{"g", "", {}, "", 0, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto got = group_from_sync_value("g", row.value);
    // This row is checked by its size and its ends, so its empty `want` is not what the decoder
    // should return. The last member kept is "127", which shows that the surplus is dropped from
    // the end.
    if (std::string_view(row.what) == "members: the first 128") {
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->members.size(), kGroupMembersMax);
      EXPECT_EQ(got->members.front(), "0");
      EXPECT_EQ(got->members.back(), "127");
      continue;
    }
    EXPECT_EQ(got, row.want);
  }
}

// Only a live group under a "group." key counts: a removed one, an
// undecodable one and a key that only looks alike do not.
TEST(SyncedGroup, OnlyLiveGroupsUnderTheirKeyAreFound) {
  VersionedJsonFields fields;
  fields["group.a"] = {R"({"removed":true})", 1, 1, "w"};
  fields["group.b"] = {R"("text")", 1, 1, "w"};
  // Without the dot this key is outside the prefix. It sorts after the "group." keys and so ends a
  // scan, while "contact.x" sorts before them and is never visited.
  fields["groupc"] = {R"({"name":"c"})", 1, 1, "w"};
  fields["contact.x"] = {R"({"name":"x"})", 1, 1, "w"};
  EXPECT_FALSE(group_of(fields, "a"));
  EXPECT_FALSE(group_of(fields, "b"));
  EXPECT_FALSE(group_of(fields, "c"));
  EXPECT_FALSE(first_live_group(fields));
  // The same map now holds two live groups; a and b still come earlier in key order, so finding d
  // shows that the scan passes over them.
  fields["group.d"] = {R"({"name":"Dee"})", 1, 1, "w"};
  fields["group.e"] = {R"({"name":"Eve"})", 1, 1, "w"};
  ASSERT_TRUE(first_live_group(fields));
  EXPECT_EQ(first_live_group(fields)->id, "d");
  EXPECT_EQ(group_of(fields, "e")->name, "Eve");
}

}  // namespace
}  // namespace qv::groups
