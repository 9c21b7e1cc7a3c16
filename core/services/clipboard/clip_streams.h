// The clip streams: remote file clips are read while they are still being
// staged. Each clip being fetched has an entry with one part per file; the
// staging side records how many bytes of each file are written, and readers
// take what is there and wait for the rest, up to a deadline fixed when the
// read starts (the long one for a file with no bytes yet in a clip that
// carried files without digests: those are described only as they are sent).
//
// One table per core, under "clip stream lock"; every change wakes every
// waiting reader. Readers hold the lock only to look, never while they read
// the file or wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/clocks.h"
#include "core/ports/file_access_port.h"
#include "core/services/clipboard/clip_error.h"
#include "core/transfer/file_meta.h"

namespace qv::clipboard {

struct ClipStreamPart {
  std::string staging_name;
  transfer::FileId file_id{};
  std::optional<std::filesystem::path> local_path;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;
  bool complete = false;
};

struct ClipStreamEntry {
  std::vector<ClipStreamPart> parts;
  std::optional<std::string> failure;
  std::uint64_t generation = 0;
  // Set while no file of a clip with undigested files has made progress.
  bool stall_mark = false;
};

struct ClipStreamFile {
  std::string staging_name;
  std::uint64_t size = 0;
  friend bool operator==(const ClipStreamFile&, const ClipStreamFile&) = default;
};

struct ClipStreamBounds {
  std::uint64_t stall_ms = 30'000;
  std::uint64_t stall_undigested_ms = 1'800'000;
};

class ClipStreamTable {
 public:
  using Entries = std::map<std::string, ClipStreamEntry, std::less<>>;

  // Runs `change(entries, generation)` under the lock, then wakes every reader.
  template <class F>
  auto change(F&& f) {
    struct Wake {
      std::condition_variable& cv;
      ~Wake() { cv.notify_all(); }
    } wake{cv_};
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(entries_, generation_);
  }

  // Wakes every reader so it looks at its deadline again (a stepped clock
  // moves without telling anyone).
  void wake_readers() const { cv_.notify_all(); }

  // How many times a reader has begun to wait: a test that steps the clock
  // sees by it that a reader has looked at the clock again.
  std::uint64_t reader_waits() const {
    std::lock_guard lock(mu_);
    return reader_waits_;
  }

  // The files of a clip that streams (staging name and size, in order), or
  // NoStream when the clip has no entry or its entry is failed. Never waits.
  ClipResult<std::vector<ClipStreamFile>> open(std::string_view clip_id) const;

  // Up to out.size() bytes of `staging_name` from `offset`; 0 at its end.
  // Blocks until bytes are there, the stream fails or the deadline passes.
  ClipResult<std::size_t> read(std::string_view clip_id, std::string_view staging_name, std::uint64_t offset,
                               std::span<std::uint8_t> out, const Clock& clock, const FileAccessPort& files,
                               const ClipStreamBounds& bounds);

 private:
  mutable std::mutex mu_;  // "clip stream lock"
  mutable std::condition_variable cv_;  // "clip stream cv"
  Entries entries_;
  std::uint64_t generation_ = 0;
  std::uint64_t reader_waits_ = 0;
};

}  // namespace qv::clipboard
