/*
 * Serves reads of a clip's files while those files are still being written. open() answers at once
 * from the table, while read() loops over looking up, copying and waiting until bytes, an error or
 * the deadline ends it. The mutex is released for the file access and during the wait, so an entry
 * can change or vanish in between, and each pass looks it up afresh instead of keeping iterators
 * or pointers.
 */
#include "core/services/clipboard/clip_streams.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace qv::clipboard {

namespace {

// A reader re-checks the clock at least this often while it waits, so a
// clock that is not the system's still ends its wait near its deadline.
constexpr auto kStreamClockRecheck = std::chrono::milliseconds(50);

// The pointer leads into the entry's own vector, so it is good only while the lock is held; read()
// searches again after it has unlocked.
ClipStreamPart* find_clip_part(ClipStreamEntry& entry, std::string_view name) {
  for (auto& p : entry.parts) {
    if (p.staging_name == name) return &p;
  }
  return nullptr;
}

// Matches on the error's text, so a missing file is recognised only when the port reports it in
// the system's own wording for ENOENT.
bool is_not_found(const QvError& e) { return e.text == std::strerror(ENOENT); }

}  // namespace

ClipResult<std::vector<ClipStreamFile>> ClipStreamTable::open(std::string_view clip_id) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(clip_id);
  if (it == entries_.end() || it->second.failure) return clip_fail(ClipError::no_stream(std::string(clip_id)));
  std::vector<ClipStreamFile> out;
  out.reserve(it->second.parts.size());
  for (const auto& p : it->second.parts) out.push_back(ClipStreamFile{p.staging_name, p.size});
  return out;
}

ClipResult<std::size_t> ClipStreamTable::read(std::string_view clip_id, std::string_view staging_name,
                                              std::uint64_t offset, std::span<std::uint8_t> out,
                                              const Clock& clock, const FileAccessPort& files,
                                              const ClipStreamBounds& bounds) {
  std::unique_lock lock(mu_);
  const std::uint64_t now = clock.mono_ms();
  std::uint64_t limit = bounds.stall_ms;
  // The limit is chosen once, before the loop: bytes that arrive during the wait neither extend
  // nor shorten it.
  if (const auto it = entries_.find(clip_id); it != entries_.end() && it->second.stall_mark) {
    const auto* part = find_clip_part(it->second, staging_name);
    if (part != nullptr && part->bytes == 0 && !part->complete) limit = bounds.stall_undigested_ms;
  }
  const std::uint64_t deadline = now + limit;
  for (;;) {
    auto it = entries_.find(clip_id);
    if (it == entries_.end()) return clip_fail(ClipError::no_stream(std::string(clip_id)));
    if (it->second.failure) return clip_fail(ClipError::gone(*it->second.failure));
    auto* part = find_clip_part(it->second, staging_name);
    if (part == nullptr) {
      return clip_fail(ClipError::no_stream(fmt::format("{}/{}", clip_id, staging_name)));
    }
    // Compared with the full size, not the staged bytes, so a read at the end returns 0 even when
    // nothing is staged yet.
    if (offset >= part->size) return std::size_t{0};
    const std::uint64_t committed = std::min(part->bytes, part->size);
    if (offset < committed && part->local_path) {
      const std::filesystem::path path = *part->local_path;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(committed - offset, out.size()));
      lock.unlock();
      auto got = files.read_at(path, offset, out.first(want));
      lock.lock();
      if (got && *got > 0) return *got;
      if (got) {
        return clip_fail(
            ClipError::staging(fmt::format("read a staged clip file: 0 bytes at {} below the committed watermark", offset)));
      }
      // The part may have moved while the file was read without the lock.
      auto again = entries_.find(clip_id);
      if (again == entries_.end()) continue;
      auto* now_part = find_clip_part(again->second, staging_name);
      if (now_part == nullptr || now_part->local_path != path) continue;
      if (!is_not_found(got.error())) {
        return clip_fail(ClipError::staging(fmt::format("read a staged clip file: {}", got.error().text)));
      }
      if (now_part->complete) {
        // Swept away after it was staged: wait for it to be staged again.
        now_part->local_path.reset();
        now_part->bytes = 0;
        now_part->complete = false;
      }
    }
    const std::uint64_t t = clock.mono_ms();
    // Tested before the subtraction below, which would wrap around in unsigned arithmetic once the
    // deadline has passed.
    if (t >= deadline) return clip_fail(ClipError::stalled());
    const auto left = std::chrono::milliseconds(deadline - t);
    // Counted under the lock that wait_for releases, so whoever sees the new count can change the
    // table and still wake this reader.
    ++reader_waits_;
    cv_.wait_for(lock, std::min<std::chrono::milliseconds>(left, kStreamClockRecheck));
    if (clock.mono_ms() >= deadline) return clip_fail(ClipError::stalled());
  }
}

}  // namespace qv::clipboard
