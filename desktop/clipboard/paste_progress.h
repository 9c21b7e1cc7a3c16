// Paste progress: each fetch report of the file provider's socket becomes an
// "onClipboardPasteProgress" event, updates the table of pastes in flight
// that the tray draws as one ring, and a failed fetch of the mounted clip
// becomes that clip's failure. Called from the connection threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/clocks.h"
#include "desktop/clipboard/fpipc/fp_fetch_progress.h"
#include "desktop/clipboard/fpipc/fp_timings.h"

namespace qv::desktop::clipboard {

// What the tray shows: nothing (clear), or the overall percentage and each paste.
struct PasteTrayEntry {
  std::string name;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const PasteTrayEntry&, const PasteTrayEntry&) = default;
};
struct PasteTrayUpdate {
  bool clear = false;
  unsigned percent = 0;
  std::vector<PasteTrayEntry> entries;
  friend bool operator==(const PasteTrayUpdate&, const PasteTrayUpdate&) = default;
};

struct PasteProgressSinks {
  std::function<void(const std::string& payload_json)> emit_progress;  // "onClipboardPasteProgress"
  std::function<void(const PasteTrayUpdate&)> tray;                    // queued for the main thread
  // The clip id of the mounted clip an item belongs to, if it does.
  std::function<std::optional<std::string>(const std::string& item_id)> mounted_clip_of;
  std::function<void(const std::string& clip_id)> clip_paste_failed;  // "onClipboardFailed" "clip-paste-failed"
};

class PasteProgressPublisher {
 public:
  PasteProgressPublisher(PasteProgressSinks sinks, const fpipc::FileProviderTimings& timings = {},
                         const Clock& clock = system_clock())
      : sinks_(std::move(sinks)), tray_ms_(timings.tray_ms), clock_(clock) {}

  void publish_paste_progress(const fpipc::FpFetchProgress& report);

  // The payload of one report, as the front end reads it.
  static std::string payload_of(const fpipc::FpFetchProgress& report);

 private:
  std::optional<PasteTrayUpdate> update_table(const fpipc::FpFetchProgress& report);

  PasteProgressSinks sinks_;
  std::uint64_t tray_ms_;
  const Clock& clock_;
  std::mutex mu_;
  struct Entry {
    std::string id;
    PasteTrayEntry shown;
  };
  std::vector<Entry> entries_;
  bool showing_ = false;
  unsigned last_percent_ = 0;
  std::uint64_t last_shown_ms_ = 0;
};

}  // namespace qv::desktop::clipboard
