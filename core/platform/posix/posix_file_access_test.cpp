/*
 * Runs PosixFileAccess against real files, folders and a pipe in a temporary folder. Successful
 * calls are compared with what the test wrote, failing ones with the exact kind and text of the
 * error.
 */
#include "core/platform/posix/posix_file_access.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

TEST(PosixFileAccess, StatsFilesAndFolders) {
  qv::testing::TempDir dir;
  const fs::path file = dir / "a.bin";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is examined.
  std::ofstream(file, std::ios::binary) << "hello";
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  PosixFileAccess files;

  const auto f = files.stat(file);
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->path, file);
  EXPECT_EQ(f->size, 5u);
  EXPECT_FALSE(f->is_dir);
  // A minute of tolerance, as the file's time and the clock read here need not agree exactly.
  EXPECT_LE(std::abs(f->modified_ms - now_ms), 60'000);

  const auto d = files.stat(dir.path());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir);
  EXPECT_EQ(d->size, 0u);
}

TEST(PosixFileAccess, ReadsWholeContent) {
  qv::testing::TempDir dir;
  crypto::Bytes content(300'000);
  // The value wraps at 256, so index 37 holds 259 - 256 = 3; neighbouring bytes differ, and a
  // shifted or repeated chunk is likely to show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  std::ofstream(dir / "big", std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  std::ofstream(dir / "empty", std::ios::binary);
  PosixFileAccess files;
  EXPECT_EQ(files.read(dir / "big"), content);
  EXPECT_EQ(files.read(dir / "empty"), crypto::Bytes{});
}

// Failures are Io with the system's words; things without a fixed content are
// refused at once instead of blocking or reading forever.
TEST(PosixFileAccess, FailuresAreIoErrors) {
  qv::testing::TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PosixFileAccess files;
  const struct {
    std::string name;
    Result<crypto::Bytes> got;
    std::string text;
  } cases[] = {
      {"missing", files.read(dir / "none"), "No such file or directory"},
      {"folder", files.read(dir.path()), "not a regular file"},
      {"pipe without writer", files.read(fifo), "not a regular file"},
      {"endless device", files.read("/dev/zero"), "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().kind, ErrorKind::Io);
    EXPECT_EQ(c.got.error().text, c.text);
  }
  const auto st = files.stat(dir / "none");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), QvError(ErrorKind::Io, "No such file or directory"));
}

}  // namespace
}  // namespace qv::platform
