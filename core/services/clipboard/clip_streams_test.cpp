/*
 * Exercises the stream table with real files in a temporary directory and a clock the tests step
 * by hand. The fixture plays the staging side: it registers a clip, writes a file and then moves
 * the part's watermark through change(). Blocking reads run on a second thread, and the tests use
 * the table's wait counter to know that such a reader has looked and begun to wait before they
 * stage bytes, step the clock or fail the clip.
 */
#include "core/services/clipboard/clip_streams.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/platform/posix/posix_file_access.h"
#include "testing/eventually.h"
#include "testing/joined_thread.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace qv::clipboard {
namespace {

constexpr std::string_view kClip = "00112233445566778899aabbccddeeff";

// The stream is closed on return, so the bytes are in the file before a caller records them in the
// table; truncation lets a test stage new content under the same name.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One clip of two files ("a.txt" of 10 bytes, "b.bin" of 4), nothing staged.
class ClipStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { register_clip(false); }

  void register_clip(bool stall_mark) {
    table.change([&](ClipStreamTable::Entries& entries, std::uint64_t& generation) {
      ClipStreamEntry e;
      e.parts = {ClipStreamPart{"a.txt", {}, std::nullopt, 10, 0, false},
                 ClipStreamPart{"b.bin", {}, std::nullopt, 4, 0, false}};
      e.generation = ++generation;
      e.stall_mark = stall_mark;
      // Replaces the whole entry, so registering again drops staged bytes, paths and failures left
      // by an earlier case.
      entries[std::string(kClip)] = std::move(e);
    });
  }

  // Stages the first `bytes` of "a.txt" as the receive side would.
  void stage_a(std::string_view content, std::uint64_t bytes, bool complete = false) {
    // The file comes first: change() wakes the readers, and one that sees the new watermark reads
    // the file right away.
    write_file(dir / "a.txt", content);
    table.change([&](ClipStreamTable::Entries& entries, std::uint64_t&) {
      auto& part = entries.at(std::string(kClip)).parts[0];
      part.local_path = dir / "a.txt";
      part.bytes = bytes;
      part.complete = complete;
    });
  }

  ClipResult<std::size_t> read(std::string_view name, std::uint64_t offset, std::span<std::uint8_t> out) {
    return table.read(kClip, name, offset, out, clock, files, bounds);
  }

  // Starts a read of "a.txt" at `offset` on its own thread.
  testing::JoinedThread read_in_background(std::uint64_t offset, std::optional<ClipResult<std::size_t>>& result,
                                           std::string& bytes) {
    return testing::JoinedThread(
        [this] {
          // Failing the entry releases a read that is still blocked, which on a clock nobody steps
          // would not reach its deadline.
          table.change([](ClipStreamTable::Entries& entries, std::uint64_t&) {
            entries.at(std::string(kClip)).failure = "test-ended";
          });
        },
        [this, offset, &result, &bytes] {
          // Larger than the 10-byte file, so the count that comes back is set by what is staged
          // and not by the buffer.
          std::string buf(64, '\0');
          auto got = read("a.txt", offset, std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
          if (got) bytes = buf.substr(0, *got);
          result = std::move(got);
        });
  }

  // Waits until a reader has begun `n` waits in all.
  bool readers_waited(std::uint64_t n) {
    // The counter runs for the table's whole life and is not reset by register_clip(), so a test
    // with several cases has to add its own starting count.
    return testing::eventually([&] { return table.reader_waits() >= n; });
  }

  testing::TempDir dir;
  testing::ManualClock clock;
  platform::PosixFileAccess files;
  // Left at the defaults, 30,000 and 1,800,000 ms, which the stall cases repeat as their limits.
  ClipStreamBounds bounds;
  ClipStreamTable table;
};

TEST_F(ClipStreamsTest, OpenListsTheFilesOfAStreamingClipOnly) {
  auto opened = table.open(kClip);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (std::vector<ClipStreamFile>{{"a.txt", 10}, {"b.bin", 4}}));
  EXPECT_EQ(table.open("ffff").error(), ClipError::no_stream("ffff"));
  table.change([](ClipStreamTable::Entries& entries, std::uint64_t&) {
    entries.at(std::string(kClip)).failure = "clip-timed-out";
  });
  // The failed entry is still in the map, yet open() reports no stream; the failure's reason is
  // seen only through read().
  EXPECT_EQ(table.open(kClip).error(), ClipError::no_stream(std::string(kClip)));
}

TEST_F(ClipStreamsTest, AReadTakesNoMoreThanIsStagedAndFits) {
  stage_a("0123456789", 6);
  struct Case {
    std::uint64_t offset;
    std::size_t buffer;
    std::string want;
  };
  // With 6 of 10 bytes staged, offset 2 and a buffer of 3 give min(6 - 2, 3) = 3 bytes, and offset
  // 5 gives the single byte left. Offsets 10 and 11 are at or past the size and return 0 without
  // waiting. Offsets 6 to 9 would block, so they have no place in this single-threaded test.
  const Case cases[] = {{0, 64, "012345"}, {2, 3, "234"}, {5, 64, "5"}, {10, 64, ""}, {11, 64, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.buffer, '\0');
    auto got = read("a.txt", c.offset, std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(buf.substr(0, *got), c.want);
  }
}

TEST_F(ClipStreamsTest, UnknownClipsAndFilesAreNoStream) {
  std::uint8_t buf[4];
  EXPECT_EQ(table.read("beef", "a.txt", 0, buf, clock, files, bounds).error(), ClipError::no_stream("beef"));
  EXPECT_EQ(read("c.txt", 0, buf).error(), ClipError::no_stream(std::string(kClip) + "/c.txt"));
}

TEST_F(ClipStreamsTest, AWaitingReaderGetsTheBytesThatArrive) {
  std::optional<ClipResult<std::size_t>> result;
  std::string bytes;
  auto reader = read_in_background(4, result, bytes);
  ASSERT_TRUE(readers_waited(1));
  stage_a("0123456789", 3);  // still below the offset: the reader waits on
  ASSERT_TRUE(readers_waited(2));
  // The watermark passes the offset: min(8 - 4, 64) = 4 bytes, "4567", a short read rather than a
  // wait for the rest.
  stage_a("0123456789", 8);
  reader.join();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(bytes, "4567");
}

TEST_F(ClipStreamsTest, AReadStallsAtItsDeadlineAndNotBefore) {
  struct Case {
    bool stall_mark;
    bool part_has_bytes;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {false, false, 30'000},
      {true, false, 1'800'000},
      // Once bytes arrived the long bound no longer applies to the part.
      {true, true, 30'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    register_clip(c.stall_mark);
    // An offset equal to the watermark leaves nothing to take, so the reader waits although the
    // part already has bytes.
    const std::uint64_t offset = c.part_has_bytes ? 5 : 0;
    if (c.part_has_bytes) stage_a("01234", 5);
    std::optional<ClipResult<std::size_t>> result;
    std::string bytes;
    const auto before = table.reader_waits();
    auto reader = read_in_background(offset, result, bytes);
    // The clock may be stepped only after the first wait has begun. Stepped sooner, the reader
    // could fix its deadline from the later time and the sums below would not hold.
    ASSERT_TRUE(readers_waited(before + 1));
    // One millisecond short of the deadline, for example 29,999 of 30,000.
    clock.advance(c.limit - 1);
    const auto looked = table.reader_waits();
    table.wake_readers();
    ASSERT_TRUE(readers_waited(looked + 1));  // woke, found time left, waits again
    EXPECT_FALSE(result.has_value());
    // Now the clock equals the deadline, which already counts as passed.
    clock.advance(1);
    table.wake_readers();
    reader.join();
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error(), ClipError::stalled());
  }
}

TEST_F(ClipStreamsTest, AFailedStreamEndsAWaitingReaderAtOnce) {
  std::optional<ClipResult<std::size_t>> result;
  std::string bytes;
  auto reader = read_in_background(0, result, bytes);
  ASSERT_TRUE(readers_waited(1));
  table.change([](ClipStreamTable::Entries& entries, std::uint64_t&) {
    entries.at(std::string(kClip)).failure = "clipboard-disabled";
  });
  // The clock has not moved, so it is the failure that ends the read, not the deadline.
  reader.join();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error(), ClipError::gone("clipboard-disabled"));
  EXPECT_EQ(result->error().message, "clipboard clip is gone: clipboard-disabled");
}

TEST_F(ClipStreamsTest, AStagedFileThatVanishedIsResetAndWaitedFor) {
  stage_a("0123456789", 10, true);
  std::filesystem::remove(dir / "a.txt");
  std::optional<ClipResult<std::size_t>> result;
  std::string bytes;
  auto reader = read_in_background(0, result, bytes);
  // The reset happens in the same pass as the failed file access, before the reader starts
  // waiting, so one counted wait is enough to find the part cleared.
  ASSERT_TRUE(readers_waited(1));
  // Changes nothing; change() is used here to look at the part under the table's lock.
  table.change([&](ClipStreamTable::Entries& entries, std::uint64_t&) {
    const auto& part = entries.at(std::string(kClip)).parts[0];
    EXPECT_FALSE(part.local_path.has_value());
    EXPECT_EQ(part.bytes, 0u);
    EXPECT_FALSE(part.complete);
  });
  // Different content from the first staging, so the final check shows that the bytes come from
  // the new file.
  stage_a("abcdefghij", 10, true);
  reader.join();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(bytes, "abcdefghij");
}

TEST_F(ClipStreamsTest, AStagedFileShorterThanItsWatermarkIsAStagingError) {
  // The file holds 3 bytes but the watermark claims 8, so a read at 5 passes the watermark check
  // and then finds nothing in the file.
  stage_a("012", 8);
  std::uint8_t buf[16];
  EXPECT_EQ(read("a.txt", 5, buf).error(),
            ClipError::staging("read a staged clip file: 0 bytes at 5 below the committed watermark"));
}

TEST_F(ClipStreamsTest, AnUnreadableStagedFileIsAStagingError) {
  // A directory in the file's place gives an error other than not found, so the read ends at once
  // instead of waiting for the file to be staged again.
  std::filesystem::create_directory(dir / "a.txt.d");
  table.change([&](ClipStreamTable::Entries& entries, std::uint64_t&) {
    auto& part = entries.at(std::string(kClip)).parts[0];
    part.local_path = dir / "a.txt.d";
    // A watermark above the offset is needed for the read to touch the path at all; at 0 it would
    // just wait.
    part.bytes = 4;
  });
  std::uint8_t buf[16];
  EXPECT_EQ(read("a.txt", 0, buf).error(), ClipError::staging("read a staged clip file: not a regular file"));
}

}  // namespace
}  // namespace qv::clipboard
