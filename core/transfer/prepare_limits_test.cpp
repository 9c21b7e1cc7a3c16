/*
 * Pins down which limit is reported when a list breaks several, and how many hashes a file of a
 * given size must announce.
 */
#include "core/transfer/prepare_limits.h"

#include <gtest/gtest.h>

namespace qv::transfer {
namespace {

TEST(PrepareLimits, FirstRefusalWins) {
  FileDesc ok;
  ok.file_name = "a";
  ok.block_hashes = {"x"};
  FileDesc long_name = ok;
  long_name.file_name.assign(256, 'n');
  FileDesc at_limit = ok;
  at_limit.file_name.assign(255, 'n');
  FileDesc many = ok;
  many.block_hashes.assign(kMaxPrepareBlockHashes + 1, "");

  EXPECT_EQ(check_prepare_limits({ok, at_limit}), std::nullopt);
  auto files = std::vector<FileDesc>(kMaxPrepareFiles + 1, ok);
  // Two limits are broken here, and the count of 4,097 wins over the name of file 0.
  files[0] = long_name;
  EXPECT_EQ(check_prepare_limits(files)->text, "prepare: too many offered files");
  // File order decides: the hashes of file 1 are refused before the name of file 2 is looked at.
  auto r = check_prepare_limits({ok, many, long_name});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "prepare: too many block hashes");
  EXPECT_EQ(prepare_limit_code(r->limit), "too-many-blocks");
  EXPECT_EQ(check_prepare_limits({long_name, many})->text, "prepare: file name too long");
}

TEST(PrepareLimits, BlockCountTiedToSize) {
  EXPECT_TRUE(block_count_matches_size(0, 4, 1));
  EXPECT_TRUE(block_count_matches_size(8, 4, 2));
  // 9 bytes in blocks of 4 split as 4 + 4 + 1, so three hashes.
  EXPECT_TRUE(block_count_matches_size(9, 4, 3));
  EXPECT_FALSE(block_count_matches_size(9, 4, 2));
  EXPECT_FALSE(block_count_matches_size(1, 4, 0));
  EXPECT_TRUE(block_count_matches_size(4'194'305, 0, 2));
}

}  // namespace
}  // namespace qv::transfer
