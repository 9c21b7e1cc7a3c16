/*
 * Checks the fit decision against a stub source, the size texts at their unit boundaries, and the
 * real statvfs path on the temporary folder.
 */
#include "core/transfer/free_space.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::transfer {
namespace detail_free_space_test {

TEST(FreeSpace, OfferedBytesAreRefusedOnlyWhenTheyDoNotFit) {
  struct Case {
    const char* name;
    Result<std::uint64_t> free;
    std::uint64_t need;
    std::optional<SpaceShortfall> expected;
  };
  // The cases sit on both sides of the limit: a need equal to the free figure still fits, and one
  // byte more reports both numbers. Zero bytes fit on a full disk because the comparison is not
  // strict.
  const std::vector<Case> cases = {
      {"room to spare", 10'000, 9'999, std::nullopt},
      {"exactly full after", 10'000, 10'000, std::nullopt},
      {"one byte short", 10'000, 10'001, SpaceShortfall{10'001, 10'000}},
      {"a full disk and an empty file", 0, 0, std::nullopt},
      {"an unreadable figure never refuses", std::unexpected(QvError(ErrorKind::Io, "Permission denied")), 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::path asked;
    const FreeSpaceSource source = [&](const std::filesystem::path& p) {
      asked = p;
      return c.free;
    };
    EXPECT_EQ(space_shortfall(source, "/downloads", c.need), c.expected) << c.name;
    // The source must be asked about the very folder passed in.
    EXPECT_EQ(asked, "/downloads") << c.name;
  }
}

TEST(FreeSpace, TheRefusalNamesBothFiguresAsTheWindowWritesSizes) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // 1023 and 1024 straddle the step from bytes to KB, and 10 KB is where the decimal is dropped.
  // 5000 TB shows that the last unit keeps growing.
  for (const auto& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KB"}, Case{1536, "1.5 KB"},
                        Case{10 * 1024, "10 KB"}, Case{200ull << 20, "200 MB"}, Case{(3ull << 30) / 2, "1.5 GB"},
                        Case{5ull << 40, "5.0 TB"}, Case{5000ull << 40, "5000 TB"}}) {
    EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
  }
  EXPECT_EQ(not_enough_space_text({200ull << 20, 1536}),
            "not enough space on the receiving device: 200 MB needed, 1.5 KB free");
}

TEST(FreeSpace, TheFileSystemIsAskedWhenNoSourceIsGiven) {
  auto free = folder_free_bytes(std::filesystem::temp_directory_path());
  ASSERT_TRUE(free) << free.error().text;
  EXPECT_FALSE(space_shortfall({}, std::filesystem::temp_directory_path(), 0));
  // The need is 1 TB above the figure just read, so other programs freeing some space between the
  // two reads do not turn the shortfall into a fit.
  EXPECT_TRUE(space_shortfall({}, std::filesystem::temp_directory_path(), *free + (1ull << 40)));
  EXPECT_FALSE(folder_free_bytes("/no/such/folder/here"));
}

}  // namespace detail_free_space_test
}  // namespace qv::transfer
