/*
 * Checks the path guard and the program refusal against real files, links and modes in a temporary
 * folder. The first test runs a table of paths through guard_download_path; the second calls
 * refuse_received_program directly on files it has just written. Opening and revealing are not
 * exercised, so no desktop session is needed.
 */
#include "desktop/commands/saved_file_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace qv::desktop {
namespace detail_saved_file_paths_test {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text = "x") { std::ofstream(p) << text; }

TEST(SavedFilePaths, OnlyPathsInsideTheDownloadFolderPassAfterLinksAreResolved) {
  qv::testing::TempDir root;
  const fs::path dl = root.path() / "dl";
  fs::create_directories(dl / "sub");
  // Shares its first letters with "dl", so a guard comparing strings instead of components would
  // fail the sibling case.
  fs::create_directories(root.path() / "dl2");
  write(dl / "a.txt");
  write(root.path() / "dl2" / "x");
  write(root.path() / "outside.txt");
  fs::create_symlink(root.path() / "outside.txt", dl / "link-out");
  fs::create_symlink(dl / "a.txt", dl / "sub" / "link-in");
  const std::string outside = "refusing to open a path outside the download folder";
  struct Case {
    const char* name;
    std::string path;
    fs::path folder;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a file inside", (dl / "a.txt").string(), dl, ""},
      {"the folder itself", dl.string(), dl, ""},
      {"the folder given with a trailing slash", (dl / "a.txt").string(), dl.string() + "/", ""},
      {"a link that stays inside", (dl / "sub" / "link-in").string(), dl, ""},
      {"a link out of the folder", (dl / "link-out").string(), dl, outside},
      {"a .. step out", (dl / ".." / "outside.txt").string(), dl, outside},
      {"a sibling sharing the name's start", (root.path() / "dl2" / "x").string(), dl, outside},
      {"a deleted file", (dl / "gone.txt").string(), dl, "file is no longer there: No such file or directory"},
      {"no download folder", (dl / "a.txt").string(), fs::path{}, "download dir unavailable: "},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, as the rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto got = guard_download_path(c.path, c.folder);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      // Must be an ASSERT: reading error() from a result that holds a value is undefined. It also
      // ends the whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(got);
      // Compares just the start, because the missing-folder row leaves the system's own error text
      // open.
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    }
  }
}

TEST(SavedFilePaths, AReceivedProgramIsNeverStartedButFilesAndFoldersOpen) {
  qv::testing::TempDir dl;
  write(dl.path() / "notes.txt");
  write(dl.path() / "run.sh");
  ::chmod((dl.path() / "run.sh").c_str(), 0755);
  // Has no execute bit, so the refusal rests on the name alone, and the capital D covers the case
  // folding.
  write(dl.path() / "launcher.Desktop");
  fs::create_directories(dl.path() / "folder");
  for (const char* ok : {"notes.txt", "folder"}) EXPECT_TRUE(refuse_received_program(dl.path() / ok)) << ok;
  for (const char* no : {"run.sh", "launcher.Desktop"}) {
    auto got = refuse_received_program(dl.path() / no);
    ASSERT_FALSE(got) << no;
    // Compares the whole error, so the kind, the path in the message and the empty third field are
    // all pinned.
    EXPECT_EQ(got.error(),
              (CommandError{"InvalidArgument", "refusing to run a received program: " + (dl.path() / no).string(), std::nullopt}));
  }
}

}  // namespace detail_saved_file_paths_test
}  // namespace qv::desktop
