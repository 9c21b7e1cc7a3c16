// The shell's clipboard integration as one process-wide record: the system
// clipboard (none in a host without one), the state its watcher and writers
// share, the bounds, the folder picker and the notice for a refused paste,
// and the flag of a paste request being accepted. The desktop program fills
// it from GTK; tests with a simulated clipboard and their own picker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/platform/clocks.h"
#include "desktop/clipboard/clipboard_timings.h"
#include "desktop/clipboard/clipboard_watcher.h"
#include "desktop/clipboard/paste_mount_slot.h"
#include "desktop/clipboard/pasteboard.h"
#include "desktop/clipboard/pasteboard_state.h"

namespace qv::desktop::clipboard {

// What the folder picker answered: a path, something else (its text), or
// nothing (cancelled).
struct PickedFolder {
  std::optional<std::filesystem::path> path;
  std::string not_a_path;  // set when the picker answered something that is no path
};

struct ClipboardDesk {
  // No system clipboard: writes do nothing, reads find nothing, the watcher
  // never starts.
  ClipboardDesk();
  ClipboardDesk(std::shared_ptr<Pasteboard> board, std::function<FocusRecord()> focus);

  bool has_system_clipboard() const { return system_clipboard; }

  std::shared_ptr<Pasteboard> board;
  bool system_clipboard = false;
  std::shared_ptr<PasteboardState> state;
  ClipboardTimings timings{};
  const Clock* clock = &system_clock();
  // Blocks until the user answered; empty: no picker (counts as cancelled).
  std::function<PickedFolder()> pick_folder;
  // Shows a notification to the user: a refused paste request, or one the
  // page asks for.
  std::function<void(std::string_view title, std::string_view body)> notify;
  // The publish threads and the paste worker; empty: detached plain threads.
  PublishSpawner spawn;
  // Whether the watcher was started (at most once per process).
  std::atomic<bool> watcher_started{false};
  // 1 from a paste request's acceptance until its worker started the fetch.
  std::atomic<std::uint8_t> paste_request_in_flight{0};
  // The file provider, once its set-up runs: file clips are offered as files
  // in its mount.
  std::shared_ptr<PasteMountSlot> paste_mount = std::make_shared<PasteMountSlot>();
};

}  // namespace qv::desktop::clipboard
