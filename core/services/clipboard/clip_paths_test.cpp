/*
 * Table tests for path acceptance and staging names, with cases placed on both sides of each
 * limit. The expected names depend on the order of the files, since an earlier file keeps its name
 * and a later one gives way.
 */
#include "core/services/clipboard/clip_paths.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"

namespace qv::clipboard {
namespace {

// Gives "d/d/d" for 3. The result has 2n - 1 bytes, so 34 components make 67 bytes and are refused
// for their count, not their length.
std::string components(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "d" : "/d";
  return out;
}

TEST(ClipRelPath, KeepsOnlyPathsThatStayInsideTheClipFolder) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  // The byte limit covers the whole path, folder included: "dir/" with 508 more bytes is exactly
  // 512 and passes, one more is refused. The NUL case passes its length explicitly, because a
  // plain literal would end at "a".
  const Case cases[] = {
      {"a.txt", ""},
      {"dir/sub/a.txt", "dir/sub"},
      {components(33), components(32)},
      {std::string(512, 'n'), ""},
      {"dir/" + std::string(508, 'n'), "dir"},
      {"", std::nullopt},
      {std::string(513, 'n'), std::nullopt},
      {"dir/" + std::string(509, 'n'), std::nullopt},
      {components(34), std::nullopt},
      {"../a", std::nullopt},
      {"dir/../../a", std::nullopt},
      {"./a", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"dir/", std::nullopt},
      {"dir//a", std::nullopt},
      {"dir\\a", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes so that the 512-byte cases don't flood a failure message.
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(clip_rel_path_parent(c.path), c.parent);
  }
}

// Fills the whole file id with one byte, which makes the id fallback predictable.
transfer::FileMeta named(std::string name, std::uint8_t id) {
  transfer::FileMeta m;
  m.file_name = std::move(name);
  m.file_id.fill(id);
  return m;
}

TEST(ClipStagingNames, FallBackFromPathToNameToIdAndNumberRepeats) {
  using Paths = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    std::vector<transfer::FileMeta> files;
    Paths rel_paths;
    std::vector<std::string> want;
  };
  const std::string id9 = crypto::hex_lower(named("", 9).file_id);
  // In "a name taken by a numbered one" the third file wants "a", finds "a (2)" held by the first
  // file and gets "a (3)". In the deep path case, 33 folders plus the file name make 34
  // components, one too many.
  const Case cases[] = {
      {"three of one name", {named("a.txt", 1), named("a.txt", 2), named("a.txt", 3)}, std::nullopt,
       {"a.txt", "a (2).txt", "a (3).txt"}},
      {"a dot file has no extension", {named(".rc", 1), named(".rc", 2)}, std::nullopt, {".rc", ".rc (2)"}},
      {"repeats keep their folder", {named("a.txt", 1), named("a.txt", 2)}, Paths{{"d/a.txt", "d/a.txt"}},
       {"d/a.txt", "d/a (2).txt"}},
      {"a climbing path stages flat", {named("a.txt", 1)}, Paths{{"../a.txt"}}, {"a.txt"}},
      {"a deep path stages flat", {named("a.txt", 1)}, Paths{{components(33) + "/a.txt"}}, {"a.txt"}},
      {"paths of another count are ignored", {named("a", 1), named("b", 2)}, Paths{{"x/a"}}, {"a", "b"}},
      {"a name that is a path falls back to the id", {named("x/y", 9)}, std::nullopt, {id9}},
      {"an empty name falls back to the id", {named("", 9)}, std::nullopt, {id9}},
      {"a name taken by a numbered one", {named("a (2)", 1), named("a", 2), named("a", 3)}, std::nullopt,
       {"a (2)", "a", "a (3)"}},
      {"numbers already taken", {named("a", 1), named("a (2)", 2), named("a (3)", 3), named("a", 4)},
       std::nullopt, {"a", "a (2)", "a (3)", "a (4)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clip_staging_names(c.files, c.rel_paths), c.want);
  }
}

TEST(ClipStagingNames, ANameTooLongToNumberGetsItsIndex) {
  const std::string longest(512, 'a');
  const std::vector<transfer::FileMeta> files = {named(longest, 1), named(longest, 2)};
  // Numbering would give 516 bytes, so the second file, at index 1, gets "-1" instead.
  EXPECT_EQ(clip_staging_names(files, std::nullopt), (std::vector<std::string>{longest, longest + "-1"}));
}

TEST(ClipStagingNames, AnIndexedNameAlreadyTakenIsIndexedAgain) {
  // Too long to number (a " (n)" would pass 512 bytes), short enough that
  // its indexed form is a name a sender can give.
  const std::string stem(509, 'a');
  const std::vector<transfer::FileMeta> files = {named(stem, 1), named(stem + "-2", 2), named(stem, 3)};
  const auto names = clip_staging_names(files, std::nullopt);
  // The third file has index 2. Its numbered forms are 513 bytes and refused, and stem + "-2"
  // belongs to the second file, so the suffix is added twice.
  EXPECT_EQ(names, (std::vector<std::string>{stem, stem + "-2", stem + "-2-2"}));
}

}  // namespace
}  // namespace qv::clipboard
