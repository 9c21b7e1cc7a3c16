// Staging of remote file clips. A fetched clip's files arrive through an
// ordinary LAN receive; the receive side asks this sink whether a file
// belongs to a pending clip and, if so, writes it under
// "<staging root>/<clip id>/<its path inside the clip>" instead of the
// download folder. Progress feeds the clip's stream so readers take bytes
// while they arrive; the last file of a clip makes it staged and tells the
// shell (FilesReady with the clip's top-level items).
//
// The clip folder is 0700, each staged file 0600. Every path handed out is
// checked to lie inside its clip folder; a name that would leave it, or one
// the relative path check refuses, is staged flat. Housekeeping keeps the
// staging root small: folders older than a day go, then the oldest while the
// total is over its cap, and folders of clips no longer pending once nothing
// in them changed for the sweep interval.
//
// Called from the receive side's threads; takes "clip state lock" and "clip
// stream lock" one after the other, never nested, and calls the listener
// with neither held. Names and paths are never logged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/clocks.h"
#include "core/services/clipboard/clip_error.h"
#include "core/services/clipboard/clip_state.h"
#include "core/services/sessions/receiver/receive_sink.h"

namespace qv::clipboard {

class ClipboardService;

// The clip folder of `clip_id` under `root`, only for an id of 32 lowercase hex.
std::optional<std::filesystem::path> clip_staging_dir(const std::filesystem::path& root, std::string_view clip_id);

// The top-level items of a staged clip, for the pasteboard: for a file copied
// inside a folder, that folder; for a loose file, the file. Each item lies
// strictly inside the clip folder, and appears once.
std::vector<std::filesystem::path> staged_item_paths(const PendingClip& clip, std::string_view clip_id);

// Removes folders of the staging root older than `keep_ms`, then the oldest
// while the total exceeds `max_bytes`. The number removed; Staging "list the
// staging root: {}" when the root cannot be listed.
ClipResult<std::size_t> staging_gc(const std::filesystem::path& root, std::int64_t now_ms, std::uint64_t keep_ms,
                                   std::uint64_t max_bytes);

// Removes folders not named in `keep` whose newest change is more than
// `idle_ms` before `now_ms`. Errors end it silently.
void sweep_unreferenced_staging(const std::filesystem::path& root, std::int64_t now_ms,
                                const std::vector<std::string>& keep, std::uint64_t idle_ms);

// Total bytes and file count below `dir` up to `depth` levels, leaving out
// `excluded`; a folder that cannot be listed counts as empty.
struct DirSizes {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};
DirSizes walk_dir_sizes(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& excluded,
                        unsigned depth);

class ClipStagingSink final : public sessions::ReceiveOverride {
 public:
  // `clock` (its wall-clock side) dates the housekeeping; it must outlive the sink.
  ClipStagingSink(std::shared_ptr<ClipboardService> service, const Clock& clock);

  bool is_clip_file(const std::string& file_id);
  std::optional<std::filesystem::path> staging_path(const std::string& file_id, const std::string& fallback_name);
  void on_file_progress(const std::string& file_id, const std::filesystem::path& local_path, std::uint64_t bytes);
  void on_file_done(const std::string& file_id, std::expected<std::filesystem::path, std::string> outcome);

  // The receive side's names for the four.
  bool claims_file(const std::string& file_id) override { return is_clip_file(file_id); }
  std::optional<std::filesystem::path> destination_for(const std::string& file_id,
                                                       const std::string& sanitized_name) override {
    return staging_path(file_id, sanitized_name);
  }
  void on_claimed_progress(const std::string& file_id, const std::string& text, std::uint64_t committed) override {
    on_file_progress(file_id, text, committed);
  }
  void on_claimed_done(const std::string& file_id, std::expected<std::filesystem::path, std::string> r) override {
    on_file_done(file_id, std::move(r));
  }

 private:
  // The pending clip a file belongs to (the newest that still waits for it),
  // marked receiving.
  std::optional<std::string> owning_clip(const std::string& file_id);
  void housekeeping();

  std::shared_ptr<ClipboardService> service_;
  const Clock* clock_;
};

}  // namespace qv::clipboard
