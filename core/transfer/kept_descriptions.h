// KeptDescriptions: the descriptions of files read lately, so a resend or a
// retry of a file unchanged since does not read and hash it again (a large
// file's description costs seconds of one core before its first byte can go).
// A file counts as unchanged while its device, inode, size and modification
// time are: a description is kept only when the open file showed the same
// before and after the read that made it, and its modification time lay far
// enough in the past that a write in the same tick of the file system's clock
// could not hide behind it. Bounded in files and block digests, the oldest
// going first. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "core/transfer/file_meta.h"

namespace qv::transfer {

// What identifies a file's bytes as its stat tells them, and the block size
// its description was made for.
struct KeptKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint32_t block_size = 0;

  friend auto operator<=>(const KeptKey&, const KeptKey&) = default;
};

KeptKey kept_key_of(const struct stat& st, std::uint32_t block_size);

class KeptDescriptions {
 public:
  // A modification time less than this before the end of the read keeps no
  // description: the file may still be written within the same time stamp.
  static constexpr std::int64_t kSettledNs = 2'000'000'000;

  explicit KeptDescriptions(std::size_t max_files = 16'384, std::size_t max_block_hashes = std::size_t{1} << 16);
  KeptDescriptions(const KeptDescriptions&) = delete;
  KeptDescriptions& operator=(const KeptDescriptions&) = delete;

  // The description kept for `key`, its file id and name as they were.
  std::optional<FileMeta> find(const KeptKey& key) const;
  // Keeps `meta` for `key` when the file showed `after` at the read's end
  // and that read ended at `now_ns` (the real-time clock's nanoseconds); a
  // description larger than the whole bound is not kept.
  void keep(const KeptKey& key, const KeptKey& after, std::int64_t now_ns, const FileMeta& meta);
  std::size_t size() const;

 private:
  void drop_oldest_locked();

  const std::size_t max_files_;
  const std::size_t max_block_hashes_;
  mutable std::mutex mu_;
  std::map<KeptKey, FileMeta> kept_;
  std::deque<KeptKey> order_;  // oldest first
  std::size_t block_hashes_ = 0;
};

// The process's, which file_meta_of and file_metas_of read and fill.
KeptDescriptions& process_kept_descriptions();

}  // namespace qv::transfer
