/*
 * Turns a clip into a history row and keeps the row list ordered and bounded. Position in the
 * vector stands for age: record_clip_row puts new rows at the front and looks for a row to evict
 * from the back. clip_history_text reads a stored text back by key, while replaces_latest_clip
 * compares two clips without looking at the list.
 */
#include "core/services/clipboard/clip_history.h"

#include <algorithm>
#include <limits>

#include "core/services/clipboard/clipboard_timings.h"

namespace qv::clipboard {

namespace {

// The first `max_chars` scalar values of `text` (ill-formed bytes count as one each).
std::string clip_preview_of(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  std::size_t chars = 0;
  while (at < text.size() && chars < max_chars) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte claims a length. A sequence that runs past the end or has a wrong continuation
    // byte drops to length 1, so scanning resumes at the very next byte: E2 41 counts as two
    // characters.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    at += len;
    ++chars;
  }
  return std::string(text.substr(0, at));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left, because a + b itself could already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

ClipHistoryEntry clip_history_entry_of(const ClipRecord& clip, bool origin_local) {
  ClipHistoryEntry row;
  row.key = clip.clip_id;
  row.kind = clip.kind;
  row.ts_ms = clip.ts_ms;
  row.origin_device = clip.origin_device;
  row.origin_local = origin_local;
  if (clip.kind == ClipKind::Text) {
    const std::string& text = clip.text ? *clip.text : std::string();
    row.preview = clip_preview_of(text, kClipPreviewChars);
    row.bytes = text.size();
    row.text = text;
  } else if (clip.files) {
    std::string names;
    for (const auto& f : *clip.files) {
      row.bytes = saturating_add(row.bytes, f.size);
      // Enough for any preview: the rest of the names are not joined.
      if (names.size() > 4 * kClipPreviewChars) continue;
      if (!names.empty()) names += ", ";
      names += f.file_name;
    }
    row.preview = clip_preview_of(names, kClipPreviewChars);
    row.file_count = clip.files->size();
  }
  return row;
}

void record_clip_row(ClipHistory& history, ClipHistoryEntry row) {
  auto& rows = history.rows;
  if (auto it = std::ranges::find(rows, row.key, &ClipHistoryEntry::key); it != rows.end()) {
    row.pinned = it->pinned;
    *it = std::move(row);
    return;
  }
  const bool full = rows.size() >= kClipHistoryMax;
  rows.insert(rows.begin(), std::move(row));
  if (!full) return;
  // Oldest first, the new row (at the front) excepted.
  auto victim = rows.end() - 1;
  // Stops before begin(), so the row just inserted is never chosen. If all 50 older rows are
  // pinned, victim keeps its initial value, the last row.
  for (auto it = rows.end() - 1; it != rows.begin(); --it) {
    if (!it->pinned) {
      victim = it;
      break;
    }
  }
  rows.erase(victim);
}

std::optional<std::string> clip_history_text(const ClipHistory& history, std::string_view key) {
  auto it = std::ranges::find(history.rows, key, &ClipHistoryEntry::key);
  if (it == history.rows.end() || it->kind != ClipKind::Text || !it->text) return std::nullopt;
  return *it->text;
}

bool replaces_latest_clip(const std::optional<ClipRecord>& latest, const ClipRecord& clip) {
  if (!latest) return true;
  if (latest->ts_ms != clip.ts_ms) return latest->ts_ms < clip.ts_ms;
  // Equal pairs give true, so a clip that arrives again replaces itself. At equal times "b" wins
  // over "a" in either order of arrival.
  return latest->origin_device <= clip.origin_device;
}

}  // namespace qv::clipboard
