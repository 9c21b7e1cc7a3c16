/*
 * Checks the share store's text from both sides: what the writer produces, what decode_share_store
 * accepts or refuses, and what reaches the disk. The writer cases run encode, decode and encode
 * again, so a change to just one side of the format fails. The reader cases use hand-written text,
 * since the writer cannot produce a missing or repeated member.
 */
#include "core/services/groups/share_store_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "testing/temp_dir.h"

namespace qv::groups {
namespace detail_share_store_writer_test {

ShareInfo share(std::string id, std::vector<std::string> names, std::vector<std::uint64_t> sizes, std::uint64_t expires,
                bool revoked) {
  return ShareInfo{std::move(id), std::move(names), std::move(sizes), expires, revoked};
}

TEST(ShareStoreWriter, WritesTheCompactFormInMemberOrder) {
  struct Case {
    const char* name;
    ShareStore store;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"an empty store", {}, R"({"shares":[]})"},
      {"a record with no files", {{share("s1", {}, {}, 5, false)}},
       R"({"shares":[{"share_id":"s1","names":[],"sizes":[],"expires_ms":5,"revoked":false}]})"},
      {"two records, a name escaped", {{share("a", {"x\"y.txt", "é"}, {1, 2}, 7, true), share("b", {"z"}, {3}, 8, false)}},
       R"({"shares":[{"share_id":"a","names":["x\"y.txt","é"],"sizes":[1,2],"expires_ms":7,"revoked":true},)"
       R"({"share_id":"b","names":["z"],"sizes":[3],"expires_ms":8,"revoked":false}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = serialize_share_store(c.store);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
    // The text must decode to an equal store, and encoding that store again must give the same
    // text.
    auto back = decode_share_store(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.store);
    EXPECT_EQ(serialize_share_store(*back), text);
  }
}

// "sizes" may be absent and then reads as empty, while "share_id" and "revoked" are required. A
// repeated member is an error, not a case of the last one winning.
TEST(ShareStoreReader, ReadsWhatTheStoreMayHoldAndRefusesTheRest) {
  // This is the 18446744073709551615 written out in the expiry case: it fits just an unsigned
  // 64-bit value, so reading it as signed would not give it back.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::string text;
    std::optional<ShareStore> store;  // none: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no sizes", R"({"shares":[{"share_id":"s","names":["a"],"expires_ms":1,"revoked":false}]})",
       ShareStore{{share("s", {"a"}, {}, 1, false)}}, ""},
      {"an expiry above the signed range",
       R"({"shares":[{"share_id":"s","names":[],"sizes":[],"expires_ms":18446744073709551615,"revoked":true}]})",
       ShareStore{{share("s", {}, {}, kMax, true)}}, ""},
      {"no revoked", R"({"shares":[{"share_id":"s","names":[],"sizes":[],"expires_ms":1}]})", std::nullopt,
       "missing field `revoked`"},
      {"no share_id", R"({"shares":[{"names":[],"expires_ms":1,"revoked":false}]})", std::nullopt,
       "missing field `share_id`"},
      {"a member twice", R"({"shares":[{"share_id":"s","share_id":"t","names":[],"expires_ms":1,"revoked":false}]})",
       std::nullopt, "duplicate field `share_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_share_store(c.text);
    // A case with a store expects success and that store; one without expects its exact error
    // text.
    if (c.store) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.store);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ShareStoreWriter, SavesTheWholeStoreAndRefusesNamesItCannotEncode) {
  qv::testing::TempDir dir;
  ShareStore store{{share("s", {"a"}, {9}, 3, false)}};
  ASSERT_TRUE(save_share_store(dir.path(), store));
  std::ifstream in(dir.path() / kSharesFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(decode_share_store(text), store);

  // The bytes FF and FE never occur in valid UTF-8, so encoding fails and the error carries the
  // "encode shares: " prefix, not the one for a failed write.
  ShareStore bad{{share("s", {std::string("\xff\xfe")}, {1}, 3, false)}};
  auto refused = save_share_store(dir.path(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Io);
  EXPECT_TRUE(refused.error().text.starts_with("encode shares: ")) << refused.error().text;
}

}  // namespace detail_share_store_writer_test
}  // namespace qv::groups
