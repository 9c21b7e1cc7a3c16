// The file clip this device serves, and the bookkeeping that bounds how
// often it is served. A file clip's bytes move only when a device that got
// the announcement fetches it; the fetch is answered by a LAN send of the
// served files to that device.
//
// The store keeps the current clip and older ones still being served (a
// serve that began before a newer copy finishes). A large clip is installed
// with its files pending while one background job hashes them; serves of it
// wait on the store for that one manifest instead of hashing again.
//
// The serve book bounds concurrent serves (all peers, one peer, one clip to
// one peer) and re-serves of one clip to one peer that just finished twice,
// so a device cannot make this one send the same files in a loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/platform/clocks.h"
#include "core/services/clipboard/clipboard_timings.h"
#include "core/transfer/file_meta.h"

namespace qv::clipboard {

struct ServedFile {
  transfer::FileMeta meta;
  std::filesystem::path path;
};

struct ServedClip {
  // None while the background manifest runs.
  std::optional<std::vector<ServedFile>> files;
  std::uint64_t keep_until_mono_ms = 0;
  std::uint32_t active_serves = 0;
};

// What a serve found when it asked for its clip's files.
struct ServedFilesLookup {
  enum class Outcome { Ready, Gone, GaveUp };
  Outcome outcome = Outcome::Gone;
  std::vector<ServedFile> files;
};

class ServedClipStore {
 public:
  // `clock` (monotonic side) dates keep-until; it must outlive the store.
  explicit ServedClipStore(const Clock& clock = system_clock()) : clock_(&clock) {}

  // Makes the clip current (replacing an entry of the same id), prunes, wakes waiters.
  void install(const std::string& clip_id, ServedClip clip);
  // No clip is current any more (a new local copy, or the pasteboard moved on).
  void take();
  // An admitted fetch: one more serve under way and the clip kept `keep_secs`
  // longer. False when the clip is not served.
  bool begin_serve(std::string_view clip_id, std::uint64_t keep_secs);
  // A serve ended, whatever its outcome.
  void finish(std::string_view clip_id);
  // The background manifest's result: true when the clip was still there.
  bool set_files(std::string_view clip_id, std::vector<ServedFile> files);
  // Removes a clip whose manifest failed; true when it was the current one.
  bool remove(std::string_view clip_id);
  bool contains(std::string_view clip_id) const;
  std::optional<std::string> current() const;

  // The clip's files, waiting while they are pending until `deadline_mono_ms`.
  // Gone when the clip is not (or no longer) in the store.
  ServedFilesLookup wait_files(std::string_view clip_id, std::uint64_t deadline_mono_ms) const;

  const Clock& clock() const { return *clock_; }
  // Wakes waiters so they look at a stepped clock again.
  void wake_waiters() const { cv_.notify_all(); }

 private:
  void prune_locked();

  const Clock* clock_;

  mutable std::mutex mu_;  // "served clip lock"
  mutable std::condition_variable cv_;
  std::optional<std::string> current_;
  std::map<std::string, ServedClip, std::less<>> clips_;
};

// One serve, in flight or finished, at wall-clock `at_ms`.
struct ClipServeEntry {
  std::string peer_device;
  std::string clip_id;
  std::uint64_t at_ms = 0;
};

class ClipServeBook {
 public:
  // Prunes, then admits a serve of `clip_id` to `peer_device` (recording it
  // in flight) or refuses it: false at the concurrent caps, for a serve of
  // the same pair in flight, or after two finished serves of the pair within
  // the short window.
  bool admit(const std::string& peer_device, const std::string& clip_id, std::uint64_t now_ms,
             const ClipboardTimings& timings);
  // The serve of the pair ended: its in-flight entries move to the finished list.
  void finish(const std::string& peer_device, const std::string& clip_id, std::uint64_t now_ms);
  std::size_t in_flight() const;

 private:
  mutable std::mutex mu_;  // "clip serve lock"
  std::vector<ClipServeEntry> in_flight_;
  std::vector<ClipServeEntry> finished_;
};

}  // namespace qv::clipboard
