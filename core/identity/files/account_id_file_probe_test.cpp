/*
 * Probes real folders with account_id_file_exists: the first test covers the yes and no answers,
 * the second the two faults that must come back as Io. The second test may fork, and the child
 * then reports its verdict through its exit status.
 */
#include "core/identity/files/account_id_file_probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qv::identity::files {
namespace {

namespace fs = std::filesystem;

TEST(AccountIdFileProbe, AnswersByTheEntryAloneWhateverItsKind) {
  qv::testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the data folder to probe
    bool exists;
  };
  // The lambdas run only when their case is reached, and each one that creates entries uses its
  // own subfolder, so no case sees another's entry.
  const Case cases[] = {
      {"folder without the file", [&] { return dir.path(); }, false},
      {"data folder missing", [&] { return dir / "gone"; }, false},
      {"empty file", [&] { fs::create_directory(dir / "f"); std::ofstream(dir / "f" / "account_id.bin"); return dir / "f"; }, true},
      {"folder of that name", [&] { fs::create_directories(dir / "d" / "account_id.bin"); return dir / "d"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = account_id_file_exists(c.make());
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.exists);
  }
}

TEST(AccountIdFileProbe, AFolderThatCannotBeSearchedOrAFileAsDataFolderIsAnIoError) {
  qv::testing::TempDir dir;
  std::ofstream(dir / "plain");
  // The probed path runs through a regular file, which stat answers with ENOTDIR, not ENOENT.
  auto named_file = account_id_file_exists(dir / "plain");
  ASSERT_FALSE(named_file.has_value());
  EXPECT_EQ(named_file.error(), QvError(ErrorKind::Io, "stat account id: Not a directory"));

  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::none);
  // Root searches any folder, so the probe runs in a child that gave up root.
  const bool as_root = ::geteuid() == 0;
  // Without root no fork is made and `child` is 0, so the test process itself takes the branch
  // below.
  const pid_t child = as_root ? ::fork() : 0;
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Status 2 marks a failed drop, apart from 1 for a wrong answer.
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto locked = account_id_file_exists(dir / "locked");
    const bool refused = !locked && locked.error() == QvError(ErrorKind::Io, "stat account id: Permission denied");
    // _exit skips destructors, so the child does not clean up the temporary folder its parent
    // still uses.
    if (as_root) ::_exit(refused ? 0 : 1);
    EXPECT_TRUE(refused);
  } else {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  // Gives access back, since a recursive removal has to open the folder to list it.
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace qv::identity::files
