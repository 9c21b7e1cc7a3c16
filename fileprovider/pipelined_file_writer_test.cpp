/*
 * Runs the writer against real temporary files and compares both the landing reports and the bytes
 * on disk with what was put in. The first test covers the good path with few slots, once through
 * put() alone and once through room(). The second makes the first write fail and follows that
 * failure through the later calls.
 */
#include "fileprovider/pipelined_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv::fileprovider {
namespace {

struct TempFile {
  std::string path;
  int fd = -1;
  TempFile() {
    path = "/tmp/qv-fp-writer-XXXXXX";
    // mkstemp fills in the X's in place, so path then holds the real name that the destructor
    // unlinks.
    fd = ::mkstemp(path.data());
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string contents() const {
    // The size comes from seeking to the end; pread then reads from offset 0 whatever the file
    // position is.
    std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    [[maybe_unused]] auto n = ::pread(fd, out.data(), out.size(), 0);
    return out;
  }
};

struct Landing {
  std::uint64_t at;
  std::size_t n;
  friend bool operator==(const Landing&, const Landing&) = default;
};

// More chunks than slots, so the writer's ring wraps and put() waits for it.
TEST(PipelinedFileWriter, ChunksLandInOrderAtConsecutiveOffsetsFromTheStart) {
  struct Case {
    std::uint64_t start;
    std::vector<std::string> chunks;
    std::size_t slots;
  };
  const std::vector<Case> cases = {
      {0, {"ab", "", "cde", "f"}, 1},
      {4096, {std::string(70000, 'x'), "y", std::string(3, 'z')}, 2},
      {10, {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, 4},
  };
  // Each chunk copied in by put(), or read straight into the room the writer gives.
  for (const bool through_room : {false, true}) {
  for (const auto& c : cases) {
    TempFile file;
    // Filled on the writer's thread without a lock; it is read only after finish() has stopped
    // that thread.
    std::vector<Landing> landed;
    // Nothing is written before the start, and that gap in the file reads back as zero bytes.
    std::string expected(c.start, '\0');
    {
      PipelinedFileWriter writer(file.fd, c.start, [&](std::uint64_t at, std::size_t n) { landed.push_back({at, n}); },
                                 c.slots);
      for (const auto& chunk : c.chunks) {
        if (through_room && !chunk.empty()) {
          auto room = writer.room(chunk.size());
          ASSERT_TRUE(room);
          std::copy(chunk.begin(), chunk.end(), *room);
          ASSERT_TRUE(writer.put(std::string_view(*room, chunk.size())));
        } else {
          ASSERT_TRUE(writer.put(chunk));
        }
      }
      ASSERT_TRUE(writer.finish());
    }
    std::vector<Landing> want;
    for (const auto& chunk : c.chunks) {
      if (chunk.empty()) continue;  // nothing lands for an empty chunk
      // The length so far is the next offset: from start 10, "1" lands at 10 and "2" at 11.
      want.push_back({expected.size(), chunk.size()});
      expected += chunk;
    }
    EXPECT_EQ(landed, want) << "from " << c.start << (through_room ? ", through the room" : "");
    EXPECT_EQ(file.contents(), expected) << "from " << c.start << (through_room ? ", through the room" : "");
  }
  }
}

TEST(PipelinedFileWriter, AFailedWriteRefusesLaterChunksAndIsGivenByFinish) {
  TempFile file;
  // A descriptor opened read-only makes pwrite fail without needing a full or broken disk.
  const int read_only = ::open(file.path.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  int landed = 0;
  PipelinedFileWriter writer(read_only, 0, [&](std::uint64_t, std::size_t) { ++landed; }, 1);
  // Succeeds because put() only takes the chunk; its write fails later, on the other thread.
  ASSERT_TRUE(writer.put("first"));
  // With one slot, the next put waits for the first write, and a failed write never frees its slot.
  auto second = writer.put("second");
  auto third = writer.put("third");
  auto done = writer.finish();
  ::close(read_only);
  EXPECT_EQ(landed, 0);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, FpClientError::Kind::consumer);
  EXPECT_TRUE(done.error().message.starts_with("cache write: ")) << done.error().message;
  EXPECT_FALSE(second) << "a chunk after the failure is refused";
  EXPECT_FALSE(third);
  // The failure is kept after the thread has stopped, so a repeated finish() does not turn into a
  // success.
  EXPECT_TRUE(writer.finish().error() == done.error()) << "finish again gives the same failure";
}

}  // namespace
}  // namespace qv::fileprovider
