// The clipboard history: the recent clips, local and remote, newest first,
// at most 50 rows with unique keys, kept in memory only. Pinned rows outlive
// the eviction of unpinned ones. Pure; the caller holds "clip history lock".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/clipboard/clip_record.h"

namespace qv::clipboard {

struct ClipHistoryEntry {
  std::string key;  // the clip id
  ClipKind kind = ClipKind::Text;
  std::string preview;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::int64_t ts_ms = 0;
  std::string origin_device;
  bool origin_local = false;
  bool pinned = false;
  std::optional<std::string> text;  // text clips only
  friend bool operator==(const ClipHistoryEntry&, const ClipHistoryEntry&) = default;
};

struct ClipHistory {
  std::vector<ClipHistoryEntry> rows;  // newest first
};

// The row of a clip: the preview is the text's start, or the file names
// joined by ", ", cut after 240 characters; bytes saturate.
ClipHistoryEntry clip_history_entry_of(const ClipRecord& clip, bool origin_local);

// Adds the row at the front, evicting (at 50 rows) the oldest unpinned one,
// or the oldest when every other row is pinned; a row of a listed key is
// replaced where it stands and keeps its pin.
void record_clip_row(ClipHistory& history, ClipHistoryEntry row);

// The full text of a text row.
std::optional<std::string> clip_history_text(const ClipHistory& history, std::string_view key);

// Whether `clip` replaces `latest` as the newest clip: unless the latest is
// strictly greater by (ts_ms, origin device bytes).
bool replaces_latest_clip(const std::optional<ClipRecord>& latest, const ClipRecord& clip);

}  // namespace qv::clipboard
