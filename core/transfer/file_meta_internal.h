// How file_meta_of and file_metas_of spread a describe over cores, open to
// the tests: how many files at once, how many threads hash a file's blocks,
// which files are small enough for the reading thread alone, and the read
// they read through (so a test can fail a read or shrink a file mid-way).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/transfer/file_meta.h"

namespace qv::transfer {
class KeptDescriptions;
}  // namespace qv::transfer

namespace qv::transfer::detail_file_meta {

// As read(2): bytes read, 0 at the end, -1 with errno set.
using FileReadFn = std::function<ssize_t(int fd, void* out, std::size_t n)>;

struct DescribeTuning {
  // Files described side by side: threads, the caller's own included.
  std::size_t lanes = 1;
  // Threads hashing one file's blocks while its lane reads on; 0 leaves a
  // file to its lane alone.
  std::size_t workers = 0;
  // Files of at most this many blocks (as their size stood before the read)
  // are hashed by their lane alone: handing a block over costs more than the
  // second core saves.
  std::uint64_t lane_only_blocks = 1;
  FileReadFn read;  // empty: ::read
  // Descriptions of unchanged files found here instead of read, and kept
  // here once read; none: every file is read.
  KeptDescriptions* kept = nullptr;
};

// This machine's: with `c` cores, min(c - 1, 3) workers (none on one core)
// and c / 4 lanes, at least 1 and at most 2, and the process's kept
// descriptions.
DescribeTuning default_describe_tuning();

// Describes files one after another on the calling thread, keeping the
// threads and buffers of its block hashing from one file to the next.
// Not thread-safe; blocking.
class FileDescriber {
 public:
  FileDescriber(DescribeTuning tuning, std::uint32_t block_size);
  ~FileDescriber();
  FileDescriber(const FileDescriber&) = delete;
  FileDescriber& operator=(const FileDescriber&) = delete;

  // file_meta_of's result and errors.
  Result<FileMeta> describe(const std::filesystem::path& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Result<std::vector<FileMeta>> file_metas_of(const std::vector<std::filesystem::path>& paths,
                                            std::uint32_t block_size, const DescribeTuning& tuning);

}  // namespace qv::transfer::detail_file_meta
