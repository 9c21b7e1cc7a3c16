/*
 * Checks an announced file list against fixed bounds, gives each refusal its wire code, and
 * compares a file's hash count with the count its size calls for.
 */
#include "core/transfer/prepare_limits.h"

namespace qv::transfer {

std::optional<PrepareLimitRefusal> check_prepare_limits(const std::vector<FileDesc>& files) {
  // Tested first, so the loop below runs over at most 4,096 files.
  if (files.size() > kMaxPrepareFiles) {
    return PrepareLimitRefusal{PrepareLimit::TooManyFiles, "prepare: too many offered files"};
  }
  for (const auto& f : files) {
    // size() counts bytes, not characters: 128 two-byte letters make 256 and are refused.
    if (f.file_name.size() > kMaxPrepareNameBytes) {
      return PrepareLimitRefusal{PrepareLimit::NameTooLong, "prepare: file name too long"};
    }
    if (f.block_hashes.size() > kMaxPrepareBlockHashes) {
      return PrepareLimitRefusal{PrepareLimit::TooManyBlocks, "prepare: too many block hashes"};
    }
  }
  return std::nullopt;
}

std::string_view prepare_limit_code(PrepareLimit limit) {
  switch (limit) {
    case PrepareLimit::TooManyFiles:
      return "too-many-files";
    case PrepareLimit::NameTooLong:
      return "name-too-long";
    case PrepareLimit::TooManyBlocks:
      return "too-many-blocks";
  }
  // Reached only by a value that is none of the enumerators.
  return "too-many-files";
}

bool block_count_matches_size(std::uint64_t size, std::uint32_t block_size, std::size_t hash_count) {
  return block_count_for(size, block_size) == hash_count;
}

}  // namespace qv::transfer
