// The clipboard watcher: looks at the clipboard's change count every poll,
// decides what a change that is not the program's own holds, and publishes
// text at once and files or an image (saved as one file in
// "clipboard-outbound") on a thread of their own, the latter two only while
// the program had the focus recently (or files auto-sync is on). A change is
// consumed once; one made while an own write runs is looked at again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/clocks.h"
#include "core/platform/runtime/plain_thread.h"
#include "desktop/clipboard/clip_publisher.h"
#include "desktop/clipboard/clipboard_timings.h"
#include "desktop/clipboard/pasteboard.h"
#include "desktop/clipboard/pasteboard_state.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop::clipboard {

// Starts a detached thread; an error when the system refused it.
using PublishSpawner = std::function<Status(std::string_view name, PlainThread::Body body)>;

struct WatcherParts {
  std::shared_ptr<Pasteboard> board;
  std::shared_ptr<PasteboardState> state;
  std::shared_ptr<ClipPublisher> publisher;
  std::shared_ptr<AppHandle> app;
  // The program's data folder; no image is published without it.
  std::optional<std::filesystem::path> data_dir;
  ClipboardTimings timings{};
  const Clock* clock = &system_clock();
  PublishSpawner spawn;  // the watcher's and the publish threads; empty: detached plain threads
};

class ClipboardWatcher {
 public:
  // Takes the count now: what the clipboard holds already is never published.
  explicit ClipboardWatcher(WatcherParts parts);

  // One look after a poll's sleep.
  void poll_once();
  // Sleeps a poll, looks, forever.
  [[noreturn]] void run();

 private:
  bool focus_gate();
  void publish_image();
  void publish_files();
  void spawn_publish(PlainThread::Body body);

  WatcherParts p_;
  std::int64_t last_seen_ = 0;
  std::int64_t current_ = 0;
};

// Removes "clipboard-outbound" (errors ignored) and starts the watcher thread
// "qv-clipboard-poll"; a refused thread logs "spawn clipboard poll thread: {}"
// and the program runs without one.
void spawn_clipboard_poll(WatcherParts parts);

// Writes the image as "clipboard.<ext>" (0600) in a fresh "clipboard-outbound"
// folder of `data_dir`; the file, or none after a logged warning.
std::optional<std::filesystem::path> write_outbound_image(const std::filesystem::path& data_dir,
                                                          const std::string& bytes, std::string_view ext);

}  // namespace qv::desktop::clipboard
