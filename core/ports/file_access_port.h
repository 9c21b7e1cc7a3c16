// The session's door to files. Code above it (the avatar checks, later the
// session's stores) runs alike on the real file system and on an in-memory fake.
#pragma once

#include <span>

#include <cstdint>
#include <filesystem>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv {

// What stat reports about one file system entry.
struct FileStat {
  std::filesystem::path path;  // the path that was asked for
  std::uint64_t size = 0;      // bytes; 0 for a directory
  std::int64_t modified_ms = 0;  // last modification, ms since the Unix epoch
  bool is_dir = false;
};

// Shared by the session and the areas it hands it to; implementations are safe
// to call from several threads at once. Every call blocks on disk I/O: call it
// from a plain thread, the blocking pool or inside qv::run_blocking, never
// straight from a runtime worker.
class FileAccessPort {
 public:
  virtual ~FileAccessPort() = default;

  // The entry at `path` (symbolic links followed). Errors: Io, with the
  // operating system's description as the text ("No such file or directory").
  virtual Result<FileStat> stat(const std::filesystem::path& path) const = 0;

  // The whole content of the regular file at `path`. Errors: Io, with the
  // operating system's description, or "not a regular file" for anything that
  // has no fixed content to read (a directory, a pipe, a device).
  virtual Result<crypto::Bytes> read(const std::filesystem::path& path) const = 0;

  // Reads into `out` from `offset` of the regular file at `path`, opening and
  // closing the file for this one call, and returns how many bytes came (fewer
  // than asked near the end, 0 at or past the end). Errors as for read.
  virtual Result<std::size_t> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                      std::span<std::uint8_t> out) const = 0;
};

}  // namespace qv
