/*
 * Runs the file-name helpers and the placement and copy functions against real temporary folders.
 * The two name tests are pure tables; the placement tests put a staged file beside names already
 * taken and check three things: the name it got, that the old entries are unchanged, and that the
 * source is gone. The copy tests watch the folder during and after a copy, with a pipe as source
 * where the copy has to be held halfway. The threaded and pipe tests join their threads before
 * reading results.
 */
#include "core/services/sessions/download_dir/download_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/posix/write_atomic.h"
#include "core/services/sessions/download_dir/file_names.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "testing/file_contents.h"

namespace qv::sessions {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller goes on.
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string read_text(const fs::path& p) {
  return qv::testing::file_text(p);
}
// A constant clock, so the last-resort name in the table can be written out in full: busy
// (1765000000123).bin.
std::int64_t fixed_ms() { return 1'765'000'000'123; }

TEST(SanitizeFileName, KeepsOnlyAUsableLastComponent) {
  struct Row {
    std::string_view sent;
    std::optional<std::string> want;
  };
  // A trailing slash is dropped before the last component is taken, so "dir/sub/" gives "sub",
  // while "a/.." ends in a component that names no file. The byte 0xff can't occur in UTF-8.
  const Row rows[] = {
      {"../../etc/x.txt", "x.txt"}, {"report.pdf", "report.pdf"}, {"dir/sub/", "sub"}, {"/abs/name", "name"},
      {"", std::nullopt},           {".", std::nullopt},          {"..", std::nullopt}, {"a/..", std::nullopt},
      {"a/.", std::nullopt},        {"/", std::nullopt},          {"bad\xff", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sent);
    EXPECT_EQ(sanitize_file_name(r.sent), r.want);
  }
}

TEST(NumberedFileName, SplitsStemAndExtensionAsPathsDo) {
  struct Row {
    std::string_view name;
    std::string want;
  };
  // Only the last dot splits, so "archive.tar.gz" keeps ".tar" in its stem. The dot of ".profile"
  // leads the name and therefore starts no extension.
  const Row rows[] = {{"report.pdf", "report (2).pdf"},
                      {"archive.tar.gz", "archive.tar (2).gz"},
                      {".profile", ".profile (2)"},
                      {"README", "README (2)"},
                      {"contacts.json", "contacts (2).json"}};
  for (const auto& r : rows) EXPECT_EQ(numbered_file_name(r.name, 2), r.want) << r.name;
}

// Where a received file lands, given what the folder already holds.
TEST(PlaceInDownloadDir, NameTable) {
  struct Row {
    std::string name;
    std::vector<std::string> existing;
    std::string want;
  };
  std::vector<std::string> all_numbers{"busy.bin"};
  // With the plain name this makes 999 files, so the plain form and each number from 2 to 999 are
  // taken and only the stamped form is left.
  for (int n = 2; n <= 999; ++n) all_numbers.push_back(numbered_file_name("busy.bin", n));
  // The rows for contacts.json and friend_devices.x start with an empty folder: their number comes
  // from the protected names, not from a collision. README shows that a taken " (2)" leads on to "
  // (3)".
  const Row rows[] = {
      {"x.txt", {}, "x.txt"},
      {"report.pdf", {"report.pdf"}, "report (2).pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {".profile", {".profile"}, ".profile (2)"},
      {"README", {"README", "README (2)"}, "README (3)"},
      {"contacts.json", {}, "contacts (2).json"},
      {"friend_devices.x", {}, "friend_devices (2).x"},
      {"busy.bin", all_numbers, "busy (1765000000123).bin"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing::TempDir dir;
    fs::create_directory(dir / "dl");
    for (const auto& e : r.existing) write_text(dir / "dl" / e, "old");
    write_text(dir / "staged", "new");
    auto placed = place_in_download_dir(dir / "staged", dir / "dl", r.name, fixed_ms);
    ASSERT_TRUE(placed) << placed.error().text;
    EXPECT_EQ(placed->filename().string(), r.want);
    EXPECT_EQ(read_text(*placed), "new");
    // The old entries are read back because a right final name alone would not show that nothing
    // was overwritten on the way to it.
    for (const auto& e : r.existing) EXPECT_EQ(read_text(dir / "dl" / e), "old") << e;
    EXPECT_FALSE(fs::exists(dir / "staged"));
  }
}

TEST(PlaceInDownloadDir, TwoSameNamedFilesFinishingTogetherBothSurvive) {
  testing::TempDir dir;
  fs::create_directory(dir / "dl");
  constexpr int kFiles = 16;
  // Each source holds its own number, so a file replaced by another would show up below as a
  // missing content, even if every call reported success.
  for (int i = 0; i < kFiles; ++i) write_text(dir / ("s" + std::to_string(i)), std::to_string(i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kFiles; ++i) {
    threads.emplace_back([&, i] {
      auto r = place_in_download_dir(dir / ("s" + std::to_string(i)), dir / "dl", "a.txt", fixed_ms);
      EXPECT_TRUE(r);
    });
  }
  // The folder may be listed only after all moves have ended; earlier, a missing file could simply
  // be one still on its way.
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  for (const auto& e : fs::directory_iterator(dir / "dl")) contents.insert(read_text(e.path()));
  EXPECT_EQ(contents.size(), std::size_t(kFiles));
}

TEST(PlaceInDownloadDir, APlantedLinkIsNeitherReplacedNorFollowed) {
  testing::TempDir dir;
  fs::create_directory(dir / "dl");
  fs::create_symlink(dir / "outside.txt", dir / "dl" / "a.txt");  // dangling
  write_text(dir / "staged", "new");
  auto placed = place_in_download_dir(dir / "staged", dir / "dl", "a.txt", fixed_ms);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->filename(), "a (2).txt");
  EXPECT_TRUE(fs::is_symlink(dir / "dl" / "a.txt"));
  // Writing through the dangling link would have created its target, so the target's absence shows
  // the link was not followed.
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
}

TEST(CopyIntoNewFile, RefusesAnExistingNameAndAPlantedLink) {
  testing::TempDir dir;
  write_text(dir / "src", "payload");
  // The link's target does not exist, so a check that follows links would take the name for free.
  // The copy must still answer "File exists".
  fs::create_symlink(dir / "target", dir / "link");
  auto r = copy_into_new_file(dir / "src", dir / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(r.error().text, "File exists");
  EXPECT_FALSE(fs::exists(dir / "target"));
  ASSERT_TRUE(copy_into_new_file(dir / "src", dir / "fresh"));
  EXPECT_EQ(read_text(dir / "fresh"), "payload");
  EXPECT_EQ(read_text(dir / "src"), "payload");
}

// The copy's bytes land under a temporary name: a process killed in the
// middle of a copy leaves no truncated file under the final name. The source
// is a pipe, so the copy stops halfway until the test writes the rest.
TEST(CopyIntoNewFile, AHalfDoneCopyIsNeverUnderTheFinalName) {
  testing::TempDir dir;
  const fs::path fifo = dir / "src";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "dl");
  const fs::path dst = dir / "dl" / "x.bin";
  std::atomic<bool> done{false};
  Status copied;
  std::thread copier([&] {
    copied = copy_into_new_file(fifo, dst);
    done = true;
  });
  // Opening a pipe for writing blocks until a reader has it open, which lines this thread up with
  // the copier without a sleep.
  const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the copy has the pipe open
  const std::string first = "first half|", second = "second half";
  const bool wrote_first = w >= 0 && ::write(w, first.data(), first.size()) == ssize_t(first.size());
  // Wait for the first half to reach the disk, wherever the copy put it.
  std::optional<fs::path> holder;
  if (wrote_first) {
    (void)qv::testing::eventually([&] {
      // The size tells the half-written file apart: "first half|" is 11 bytes, so a regular file
      // of 11 bytes in the folder holds exactly the first write. An empty file just created does
      // not match yet.
      for (const auto& e : fs::directory_iterator(dir / "dl"))
        if (e.is_regular_file() && e.file_size() == first.size()) holder = e.path();
      // `done` ends the wait early when the copy has already returned, since no half-written file
      // can appear after that.
      return holder || done;
    });
  }
  struct stat st {};
  // This look has to come before the second write, while the copier still waits for more data and
  // the copy cannot be complete. lstat counts a link under the name as well.
  const bool final_name_taken = ::lstat(dst.c_str(), &st) == 0;
  const bool wrote_second = w >= 0 && ::write(w, second.data(), second.size()) == ssize_t(second.size());
  // Closing the only write end gives the copier its end of file; joining before this would wait
  // forever.
  if (w >= 0) ::close(w);
  copier.join();
  // The fatal checks wait until after the join, because an ASSERT returns from the test and
  // destroying a thread that is still joinable ends the process.
  ASSERT_TRUE(wrote_first && wrote_second);
  ASSERT_TRUE(holder) << "the first half never reached the folder";
  EXPECT_FALSE(final_name_taken) << "the final name showed a partial copy";
  EXPECT_EQ(platform::atomic_temp_owner(holder->filename().string()), ::getpid()) << *holder;
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(read_text(dst), first + second);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "dl")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"x.bin"}) << "the temporary file stayed behind";
}

// The copy's buffer follows the file's size: every size around its bounds
// still copies whole.
TEST(CopyIntoNewFile, EverySizeAroundTheBuffersBoundsCopiesWhole) {
  testing::TempDir dir;
  // The sizes sit at 0, at one byte either side of 4096 and just below and at 1 MiB (1048576),
  // plus one size more than a 4096-byte block beyond it.
  for (const std::size_t size : {0, 1, 4095, 4096, 4097, (1 << 20) - 1, 1 << 20, (1 << 20) + 4097}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    // `i * 131` alone repeats every 256 bytes, so all 4096-byte blocks would look alike. Adding `i
    // / 4096` shifts each block: byte 0 is 0 and byte 4096 is 1, so a neighbouring block written
    // twice or swapped is noticed.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 131 + i / 4096);
    const auto dst = dir / ("copy-" + std::to_string(size));
    write_text(dir / "src", payload);
    ASSERT_TRUE(copy_into_new_file(dir / "src", dst));
    EXPECT_EQ(read_text(dst), payload);
  }
}

TEST(CopyIntoNewFile, ANameTooLongForATemporarySuffixStillCopies) {
  testing::TempDir dir;
  write_text(dir / "src", "payload");
  // 255 bytes is the longest file name usual Linux file systems take, so nothing can be appended
  // to this one to form a temporary name.
  const std::string longest(255, 'n');
  ASSERT_TRUE(copy_into_new_file(dir / "src", dir / longest));
  EXPECT_EQ(read_text(dir / longest), "payload");
}

// /dev/shm is its own file system on Linux: the move becomes a copy.
TEST(PlaceInDownloadDir, AcrossFileSystemsCopiesAndRemovesTheSource) {
  testing::TempDir dir;
  struct stat a {}, b {};
  const fs::path shm = "/dev/shm";
  // Equal device numbers mean a plain rename would do, and the copy path would not be exercised;
  // the test is then skipped rather than passed.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // This file lies outside the temporary folder, so the process id keeps test runs side by side
  // from using the same name.
  const fs::path staged = shm / ("qv-placement-" + std::to_string(::getpid()));
  write_text(staged, "cross");
  // The dangling link takes the plain name, so the copy path too has to pass over a link and go on
  // to the next number.
  fs::create_symlink(dir / "outside", dir / "x.bin");
  auto placed = place_in_download_dir(staged, dir.path(), "x.bin", fixed_ms);
  ASSERT_TRUE(placed) << placed.error().text;
  EXPECT_EQ(placed->filename(), "x (2).bin");
  EXPECT_EQ(read_text(*placed), "cross");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(dir / "outside"));
}

}  // namespace
}  // namespace qv::sessions
