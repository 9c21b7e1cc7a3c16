// What the clipboard watcher and the writers of remote clips share for the
// whole process: the record of the program's own writes (so the watcher never
// publishes them back), the files auto-sync setting and the focus record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "desktop/clipboard/pasteboard.h"

namespace qv::desktop::clipboard {

struct FocusRecord {
  bool focused = false;
  // Wall-clock ms of the latest focus change; 0 before the first.
  std::uint64_t last_change_ms = 0;
};

class PasteboardState {
 public:
  // `focus` reads the window-event handler's record (any thread).
  explicit PasteboardState(std::function<FocusRecord()> focus) : focus_(std::move(focus)) {}

  // The change count right after the latest own write; none before the first.
  std::optional<std::int64_t> last_own_change_count() const;
  bool own_write_in_progress() const { return in_progress_.load(std::memory_order_acquire); }

  // One own write, on the main thread: marks it in progress, runs `change`,
  // records the change count that follows, clears the mark.
  template <class F>
  auto own_write(Pasteboard& board, F&& change) {
    in_progress_.store(true, std::memory_order_release);
    struct Done {
      PasteboardState& s;
      Pasteboard& b;
      ~Done() {
        s.record_own_count(b.change_count());
        s.in_progress_.store(false, std::memory_order_release);
      }
    } done{*this, board};
    return change();
  }

  bool files_auto_sync() const { return auto_sync_.load(std::memory_order_acquire); }
  void set_files_auto_sync(bool on) { auto_sync_.store(on, std::memory_order_release); }

  FocusRecord focus() const { return focus_ ? focus_() : FocusRecord{}; }

 private:
  void record_own_count(std::int64_t count);

  std::function<FocusRecord()> focus_;
  std::atomic<bool> has_own_{false};
  std::atomic<std::int64_t> own_count_{0};
  std::atomic<bool> in_progress_{false};
  std::atomic<bool> auto_sync_{false};
};

// The focus test of the focus gate: auto-sync on, a window focused now, or the
// latest focus change at most `focus_ms` before `now_ms` (a change recorded
// after `now_ms` counts as 0 ms ago).
bool app_recently_focused(const PasteboardState& state, std::uint64_t now_ms, std::uint64_t focus_ms);

}  // namespace qv::desktop::clipboard
