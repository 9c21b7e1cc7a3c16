#include "core/services/clipboard/clip_collect.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace qv::clipboard {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, 'c');
}

// `levels` folders nested under root/"top", one file in the deepest.
fs::path nest(const fs::path& root, unsigned levels) {
  fs::path p = root / "top";
  for (unsigned i = 1; i < levels; ++i) p /= "d";
  put_file(p / "f", 1);
  return root / "top";
}

TEST(ClipCollect, AFolderAndALooseFileGiveRelPathsWithTheLooseFilesName) {
  testing::TempDir dir;
  put_file(dir / "docs" / "b.txt", 2);
  put_file(dir / "docs" / "a.txt", 1);
  put_file(dir / "docs" / "inner" / "c.txt", 3);
  put_file(dir / "docs" / "empty.txt", 0);
  fs::create_symlink(dir / "docs" / "a.txt", dir / "docs" / "link.txt");
  put_file(dir / "loose.bin", 4);
  auto got = collect_copied_files({dir / "docs", dir / "loose.bin"});
  ASSERT_TRUE(got) << got.error().text;
  std::vector<std::optional<std::string>> rels;
  for (const auto& f : *got) rels.push_back(f.rel_path);
  EXPECT_EQ(rels, (std::vector<std::optional<std::string>>{"docs/a.txt", "docs/b.txt", "docs/inner/c.txt", std::nullopt}));
  EXPECT_EQ(copied_rel_paths(*got),
            (std::vector<std::string>{"docs/a.txt", "docs/b.txt", "docs/inner/c.txt", "loose.bin"}));
  auto single = collect_copied_files({dir / "loose.bin"});
  ASSERT_TRUE(single);
  EXPECT_FALSE(copied_rel_paths(*single).has_value());
}

TEST(ClipCollect, TheLimitsOfAFileClip) {
  testing::TempDir dir;
  put_file(dir / "one", 1);
  std::vector<fs::path> seventeen(17, dir / "one");
  for (int i = 0; i < 257; ++i) put_file(dir / "many" / ("f" + std::to_string(1000 + i)), 1);
  for (int i = 0; i < 256; ++i) put_file(dir / "full" / ("f" + std::to_string(1000 + i)), 1);
  const auto deep = nest(dir / "deep", 33);
  const auto ok_deep = nest(dir / "okdeep", 31);
  // Paths inside the folder of 4+1+3+1+250+1+252 = 512 and 6+1+3+1+250+1+251 = 513 bytes.
  put_file(dir / "long" / "sub" / std::string(250, 'n') / std::string(252, 'm'), 1);
  put_file(dir / "longer" / "sub" / std::string(250, 'n') / std::string(251, 'm'), 1);
  put_file(dir / "x" / "same" / "a", 1);
  put_file(dir / "y" / "same" / "b", 1);
  put_file(dir / "hollow" / "empty", 0);
  fs::create_symlink(dir / "one", dir / "hollow" / "link");
  struct Case {
    const char* what;
    std::vector<fs::path> paths;
    std::optional<QvError> error;
  };
  const Case cases[] = {
      {"17 paths", seventeen,
       QvError(ErrorKind::InvalidArgument, "clipboard file clip holds 17 files, over the 16-file limit")},
      {"257 files", {dir / "many"},
       QvError(ErrorKind::InvalidArgument, "clipboard file clip holds 257 files, over the 256-file limit")},
      {"256 files", {dir / "full"}, std::nullopt},
      {"depth 33", {deep}, QvError(ErrorKind::InvalidArgument, "copied folder nests deeper than 32 levels")},
      {"depth 31", {ok_deep}, std::nullopt},
      {"a 512-byte path", {dir / "long"}, std::nullopt},
      {"a 513-byte path", {dir / "longer"},
       QvError(ErrorKind::InvalidArgument, "a path inside the copied folder is longer than 512 bytes")},
      {"two folders of one name", {dir / "x" / "same", dir / "y" / "same"},
       QvError(ErrorKind::InvalidArgument, "two copied folders are both named same — they would merge into one")},
      {"only an empty file and a link", {dir / "hollow"},
       QvError(ErrorKind::InvalidArgument, "clipboard file clip has no transferable files")},
      {"a path that is not there", {dir / "missing"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = collect_copied_files(c.paths);
    if (std::string_view(c.what) == "a path that is not there") {
      EXPECT_FALSE(got);
      if (got) continue;
      EXPECT_EQ(got.error().kind, ErrorKind::Io);
      EXPECT_TRUE(got.error().text.starts_with("stat missing: ")) << got.error().text;
    } else if (c.error) {
      EXPECT_FALSE(got);
      if (got) continue;
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error().text;
    }
  }
}

}  // namespace
}  // namespace qv::clipboard
