/*
 * Runs finalize_move against real file systems and checks the names, contents and log events it
 * leaves behind. The fixture pairs a temporary work folder with one on /dev/shm, so a move between
 * them takes the copy path, while a move inside the work folder stays a plain rename. Failures are
 * provoked through the kernel, with the immutable flag or a file-size limit. Cases whose setup the
 * machine does not allow are skipped.
 */
#include "core/platform/posix/finalize_move.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/file_contents.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& data) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before a test moves it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string read_file(const fs::path& p) {
  return qv::testing::file_text(p);
}

// Comparing the whole set of names also catches a leftover temporary file, whatever it is called.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string big_content() {
  // 200 KiB exceeds the copy's 64 KiB buffer: three full reads and a last one of 8192 bytes.
  std::string s(200 * 1024, '\0');
  // The i / 977 term stops the pattern from repeating every 256 bytes, so swapped or repeated
  // chunks show up: byte 0 is 0, but byte 65536, the start of the second chunk, is 67.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// A folder on /dev/shm (tmpfs), so moves from the work disk cross devices.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/qv-test-XXXXXX";
    // On failure path_ stays empty, which makes on_two_devices() false and skips the tests that
    // need this folder.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets the immutable flag (which even root cannot rename or unlink past) for
// the guard's lifetime.
class Immutable {
 public:
  explicit Immutable(const fs::path& p) : path_(p) { ok_ = set(true); }
  ~Immutable() {
    // Clears the flag only if this guard set it. Left in place, it would also block the removal of
    // the temporary folder.
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    // A read-only open works for folders as well as files, and the tests lock both.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      // Changes just the one bit, keeping the other flags read above.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool ok_ = false;
};

class FinalizeMoveTest : public ::testing::Test {
 protected:
  // Whether the work-disk folder and the /dev/shm folder are on different devices.
  bool on_two_devices() const {
    struct stat a {}, b {};
    // Compares device numbers because the work folder may itself be on the same file system as
    // /dev/shm, where a move would be a plain rename.
    return !shm_.path().empty() && ::stat(disk_.path().c_str(), &a) == 0 && ::stat(shm_.path().c_str(), &b) == 0 &&
           a.st_dev != b.st_dev;
  }

  qv::testing::TempDir disk_;
  ShmDir shm_;
  qv::testing::LogCapture logs_;
};

TEST_F(FinalizeMoveTest, SameFolderRenameReplacesTheDestination) {
  write_file(disk_ / "part", "new");
  write_file(disk_ / "final", "old");
  ASSERT_TRUE(finalize_move(disk_ / "part", disk_ / "final"));
  EXPECT_EQ(read_file(disk_ / "final"), "new");
  EXPECT_EQ(names_in(disk_.path()), std::set<std::string>{"final"});
}

TEST_F(FinalizeMoveTest, CrossDeviceCopiesThenRemovesTheSource) {
  if (!on_two_devices()) GTEST_SKIP() << "no /dev/shm folder on a device other than " << disk_.path();
  const std::string content = big_content();
  for (bool lock_source_folder : {false, true}) {
    SCOPED_TRACE(lock_source_folder ? "source folder locked" : "plain");
    const fs::path in = disk_ / (lock_source_folder ? "locked" : "plain");
    const fs::path out = shm_.path() / (lock_source_folder ? "locked-out" : "plain-out");
    fs::create_directory(in);
    fs::create_directory(out);
    write_file(in / "part", content);
    ::chmod((in / "part").c_str(), 0640);
    write_file(out / "final", "old");

    // Scoped to one pass of the loop, so the folder is unlocked again before the fixture cleans
    // up. It is engaged only after the source is written, since an immutable folder accepts no new
    // entries.
    std::optional<Immutable> lock;
    if (lock_source_folder) {
      // Locks the folder, not the file: the source can still be read and copied, and only its
      // final unlink is refused.
      lock.emplace(in);
      if (!lock->ok()) {
        std::cout << "[  SKIPPED ] locked-source case: cannot set the immutable flag here\n";
        continue;
      }
    }
    // Both passes share one log capture, so events are counted from here.
    const auto warned_before = logs_.events().size();
    ASSERT_TRUE(finalize_move(in / "part", out / "final"));
    EXPECT_EQ(read_file(out / "final"), content);
    // The temporary file is created as 0600, so 0640 here shows that the source's mode was carried
    // over.
    EXPECT_EQ(fs::status(out / "final").permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(names_in(out), std::set<std::string>{"final"});
    const auto events = logs_.events();
    if (lock_source_folder) {
      EXPECT_TRUE(fs::exists(in / "part"));
      ASSERT_EQ(events.size(), warned_before + 1);
      EXPECT_EQ(events.back().target, "qv::platform::posix");
      EXPECT_EQ(events.back().message,
                "finalize: copied across devices but could not unlink the plaintext source: Operation not permitted");
    } else {
      EXPECT_FALSE(fs::exists(in / "part"));
      EXPECT_EQ(events.size(), warned_before);
    }
  }
}

// The copy fails half-way (the file-size limit stops its writes): the
// destination keeps its old content and no temporary file is left behind.
TEST_F(FinalizeMoveTest, FailedCopyLeavesNeitherPartialNorTemporaryFile) {
  if (!on_two_devices()) GTEST_SKIP() << "no /dev/shm folder on a device other than " << disk_.path();
  write_file(shm_.path() / "part", big_content());
  write_file(disk_ / "final", "old");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Lowers only the soft limit, so it can be raised again without privileges. At 16 KiB the copy
  // fails within its first 64 KiB chunk.
  small.rlim_cur = 16 * 1024;
  // The default action of SIGXFSZ ends the process; with it ignored, the write fails with EFBIG
  // instead.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers the whole process, so it is lifted before the assertions, which may leave the
  // test early.
  auto r = finalize_move(shm_.path() / "part", disk_ / "final");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_NE(r.error().text.find("write: File too large"), std::string::npos) << r.error().text;
  EXPECT_EQ(read_file(disk_ / "final"), "old");
  EXPECT_EQ(names_in(disk_.path()), std::set<std::string>{"final"});
  EXPECT_EQ(read_file(shm_.path() / "part"), big_content());
}

// Only a cross-device refusal leads to a copy; anything else is returned.
TEST_F(FinalizeMoveTest, OtherRenameFailuresAreReturnedNotCopied) {
  write_file(disk_ / "part", "data");
  {
    // Immutable: rename is refused, while a copy would have gone through.
    Immutable lock(disk_ / "part");
    if (!lock.ok()) {
      std::cout << "[  SKIPPED ] immutable case: cannot set the immutable flag here\n";
    } else {
      auto r = finalize_move(disk_ / "part", disk_ / "final");
      ASSERT_FALSE(r);
      // The text begins with "move", not "copy", which shows that the error came from the rename
      // itself.
      EXPECT_EQ(r.error(), QvError(ErrorKind::Io, "move " + (disk_ / "part").string() + " to " +
                                                      (disk_ / "final").string() + ": Operation not permitted"));
      EXPECT_EQ(names_in(disk_.path()), std::set<std::string>{"part"});
    }
  }
  // A missing source makes rename fail with ENOENT, which must not start a copy either.
  auto missing = finalize_move(disk_ / "nothing", disk_ / "final");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_EQ(names_in(disk_.path()), std::set<std::string>{"part"});
  // Both failures are reported through the returned status alone, without a log event.
  EXPECT_TRUE(logs_.events().empty());
}

}  // namespace
}  // namespace qv::platform
