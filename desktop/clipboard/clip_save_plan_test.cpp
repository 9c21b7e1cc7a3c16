#include "desktop/clipboard/clip_save_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "testing/file_contents.h"
#include "testing/temp_dir.h"

namespace qv::desktop::clipboard {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> item_summary(const std::vector<PlannedItem>& plan) {
  std::vector<std::string> out;
  for (const auto& item : plan) {
    std::string s = item.name + (item.is_folder ? "/:" : ":");
    if (item.is_folder) {
      for (const auto& f : item.files) s += " " + f.sub_path;
    }
    out.push_back(s);
  }
  return out;
}

TEST(ClipSavePlan, GroupsPathsIntoItemsAndLeavesOutUnsafeAndCollidingOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"a file and a folder", {"a.txt", "dir/x", "dir/sub/y"}, {"a.txt:", "dir/: x sub/y"}},
      {"names differing in case collide", {"a.txt", "A.TXT"}, {"a.txt:"}},
      {"non-ASCII case folds too", {"Ä.txt", "ä.txt"}, {"Ä.txt:"}},
      {"a top-level file meets a folder item", {"dir/x", "dir"}, {"dir/: x"}},
      {"a nested file meets a file item", {"dir", "dir/x"}, {"dir:"}},
      {"a prefix collides", {"dir/x", "dir/x/y"}, {"dir/: x"}},
      {"an equal path collides", {"dir/x", "Dir/X"}, {"dir/: x"}},
      {"one folder item across cases", {"dir/x", "Dir/y"}, {"dir/: x y"}},
      {"unsafe components are refused", {"../x", "a/./b", "a//b", "c:d", "e\\f", "/abs", "g/", std::string("n\0ul", 4)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AnnouncedFile> files;
    for (const auto& p : c.paths) files.push_back({p, 1});
    EXPECT_EQ(item_summary(plan_clip_save(files)), c.items);
  }
}

// A clip whose files are the given texts; it can end a file short.
struct FakeClip {
  std::map<std::string, std::string> bytes;
  std::map<std::string, std::size_t> cut_at;
  int calls = 0;

  ClipReader reader() {
    return [this](std::string_view path, std::uint64_t offset, std::span<std::uint8_t> out) -> Result<std::size_t> {
      ++calls;
      const std::string key(path);
      const auto it = bytes.find(key);
      if (it == bytes.end()) return fail(ErrorKind::InvalidArgument, "no such file");
      std::size_t end = it->second.size();
      if (cut_at.contains(key)) end = std::min(end, cut_at[key]);
      if (offset >= end) return 0;
      const std::size_t n = std::min<std::size_t>(out.size(), end - offset);
      std::copy_n(it->second.data() + offset, n, out.data());
      return n;
    };
  }
};

std::vector<PlannedItem> plan_of(const FakeClip& clip, std::vector<std::string> order) {
  std::vector<AnnouncedFile> files;
  for (const auto& p : order) files.push_back({p, clip.bytes.at(p).size()});
  return plan_clip_save(files);
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string() + (it->is_directory() && !it->is_symlink() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClipSaveWriter, WritesFilesAndFoldersByteForByte) {
  testing::TempDir dir;
  FakeClip clip;
  clip.bytes = {{"a.txt", std::string(600'000, 'a')}, {"d/x", "x"}, {"d/s/t/y", "yy"}, {"empty", ""}};
  const auto plan = plan_of(clip, {"a.txt", "d/x", "d/s/t/y", "empty"});
  ASSERT_TRUE(write_save_plan(dir.path(), plan, clip.reader()));
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"a.txt", "d/", "d/s/", "d/s/t/", "d/s/t/y", "d/x", "empty"}));
  EXPECT_EQ(testing::file_text(dir / "a.txt"), clip.bytes["a.txt"]);
  EXPECT_EQ(testing::file_text(dir / "d/s/t/y"), "yy");
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
}

TEST(ClipSaveWriter, FailuresLeaveNothingOfTheirItemAndTouchNothingOutside) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    // Runs before the write: plants something in the folder.
    std::function<void(const fs::path& folder, const fs::path& outside)> plant;
    std::string error;
    std::vector<std::string> left;  // what the folder holds afterwards (planted entries included)
  };
  const Case cases[] = {
      {"a short stream",
       {"d/x", "d/s/short"},
       {},
       "d/s/short ended at 3 of 10 bytes",
       {}},
      {"a short single file",
       {"short"},
       {},
       "short ended at 3 of 10 bytes",
       {}},
      {"a planted link at an item's name",
       {"d/x"},
       [](const fs::path& f, const fs::path& o) { fs::create_symlink(o, f / "d"); },
       "\"d\" is already in that folder",
       {"d"}},
      {"a planted link at a file item's name",
       {"short"},
       [](const fs::path& f, const fs::path& o) { fs::create_symlink(o / "target", f / "short"); },
       "\"short\" is already in that folder",
       {"short"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    testing::TempDir outside;
    {
      std::ofstream(outside / "target") << "keep";
    }
    FakeClip clip;
    clip.bytes = {{"d/x", "x"}, {"d/s/short", "0123456789"}, {"short", "0123456789"}};
    clip.cut_at = {{"d/s/short", 3}, {"short", 3}};
    const auto plan = plan_of(clip, c.order);
    if (c.plant) c.plant(folder.path(), outside.path());
    const auto r = write_save_plan(folder.path(), plan, clip.reader());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(tree(folder.path()), c.left);
    EXPECT_EQ(tree(outside.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(testing::file_text(outside / "target"), "keep");
  }
}

TEST(ClipSaveWriter, ANameThatAppearsWhileTheItemIsWrittenIsRefusedAndNothingOutsideIsWritten) {
  testing::TempDir folder;
  testing::TempDir outside;
  std::ofstream(outside / "target") << "keep";
  FakeClip clip;
  clip.bytes = {{"late", "2"}, {"d/x", "x"}, {"d/s/y", "y"}};

  // A file item's name taken by a link once the folder was checked.
  const auto file_plan = plan_of(clip, {"late"});
  fs::create_symlink(outside / "target", folder / "late");
  const auto late = write_planned_item(folder / "late", file_plan[0], clip.reader());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "\"late\" is already in that folder");

  // A link planted inside a folder item while its first file is read: the
  // next file's folder is not followed.
  const auto dir_plan = plan_of(clip, {"d/x", "d/s/y"});
  ClipReader inner = clip.reader();
  bool planted = false;
  ClipReader reader = [&](std::string_view p, std::uint64_t off, std::span<std::uint8_t> out) {
    if (!planted) {
      planted = true;
      fs::create_symlink(outside.path(), folder / "d" / "s");
    }
    return inner(p, off, out);
  };
  const auto nested = write_save_plan(folder.path(), dir_plan, reader);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().starts_with("create " + (folder / "d" / "s").string() + ": ")) << nested.error();
  EXPECT_FALSE(fs::exists(folder / "d" / "x"));
  EXPECT_EQ(tree(outside.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(testing::file_text(outside / "target"), "keep");
}

TEST(ClipSaveWriter, AZeroByteFileNeverCallsTheReaderAndTwoEntriesForAFileItemFail) {
  testing::TempDir folder;
  FakeClip clip;
  clip.bytes = {{"empty", ""}};
  ASSERT_TRUE(write_save_plan(folder.path(), plan_of(clip, {"empty"}), clip.reader()));
  EXPECT_EQ(clip.calls, 0);
  EXPECT_TRUE(fs::exists(folder / "empty"));

  const PlannedItem two{"f", {{"f", "", 1}, {"f", "", 1}}, false};
  const auto r = write_planned_item(folder / "f", two, clip.reader());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "promised file f is not a single entry");
}

TEST(ClipSaveFolder, TheRememberedFolderAndTheCheckOfANamedOne) {
  testing::TempDir data;
  EXPECT_EQ(clip_save_folder_path(data.path()), std::nullopt);
  std::ofstream(data / "clip-save-folder") << "";
  EXPECT_EQ(clip_save_folder_path(data.path()), std::nullopt);
  std::ofstream(data / "clip-save-folder") << " /some where\n";
  EXPECT_EQ(clip_save_folder_path(data.path()), std::optional<std::string>(" /some where\n"));

  fs::create_directories(data / "real");
  fs::create_symlink(data / "real", data / "link");
  std::ofstream(data / "file") << "x";
  const auto canon = fs::canonical(data / "real");
  EXPECT_EQ(check_save_folder(data / "link"), canon);
  EXPECT_EQ(check_save_folder(data / "missing").error().text, "that folder is not available: No such file or directory");
  EXPECT_EQ(check_save_folder(data / "file").error(),
            QvError(ErrorKind::InvalidArgument, fs::canonical(data / "file").string() + " is not a folder"));
}

}  // namespace
}  // namespace qv::desktop::clipboard
