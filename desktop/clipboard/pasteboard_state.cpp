#include "desktop/clipboard/pasteboard_state.h"

namespace qv::desktop::clipboard {

std::optional<std::int64_t> PasteboardState::last_own_change_count() const {
  if (!has_own_.load(std::memory_order_acquire)) return std::nullopt;
  return own_count_.load(std::memory_order_acquire);
}

void PasteboardState::record_own_count(std::int64_t count) {
  own_count_.store(count, std::memory_order_release);
  has_own_.store(true, std::memory_order_release);
}

bool app_recently_focused(const PasteboardState& state, std::uint64_t now_ms, std::uint64_t focus_ms) {
  if (state.files_auto_sync()) return true;
  const FocusRecord f = state.focus();
  if (f.focused) return true;
  if (f.last_change_ms == 0) return false;
  const std::uint64_t elapsed = now_ms >= f.last_change_ms ? now_ms - f.last_change_ms : 0;
  return elapsed <= focus_ms;
}

}  // namespace qv::desktop::clipboard
