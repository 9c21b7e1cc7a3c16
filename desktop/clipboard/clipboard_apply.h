// The shell's clipboard listener: remote text goes on the clipboard at once;
// a remote file clip is offered lazily (no bytes move until a paste or save
// asks for them) and replaced by its local files once they are here; a dead
// clip's offer is taken off the clipboard while it is still the latest
// content. Every clipboard change runs on the main thread under the own-write
// protocol, so the watcher never publishes it back; each step tells the page.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/ports/clipboard_listener.h"
#include "desktop/clipboard/clip_save_plan.h"
#include "desktop/clipboard/clip_source.h"
#include "desktop/clipboard/clipboard_timings.h"
#include "desktop/clipboard/paste_mount_slot.h"
#include "desktop/clipboard/pasteboard.h"
#include "desktop/clipboard/pasteboard_state.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop::clipboard {

// One lazy file clip's outcome: pending, then once either its local files or
// the code it failed with; later outcomes are dropped.
class ClipClaim {
 public:
  struct Pending {};
  struct Ready {
    std::vector<std::filesystem::path> paths;
  };
  struct Failed {
    std::string code;
  };
  using Outcome = std::variant<Pending, Ready, Failed>;

  // True when this call moved the claim out of pending.
  bool settle(Outcome outcome);
  Outcome outcome() const;

 private:
  NamedMutex<Outcome> state_{"clip ready lock", Pending{}};
};

// Reports a failure of one clip: "clip-paste-failed" and "clip-blocked" only
// tell the page, every other code releases the clip.
using ClipFailureReporter = std::function<void(std::string_view code)>;

// The clip whose files the clipboard offers now, for a paste into a folder.
struct HeldClip {
  std::string clip_id;
  std::shared_ptr<ClipSource> source;
  ClipFailureReporter report;
};

class ClipboardApplier final : public ClipboardListener, public std::enable_shared_from_this<ClipboardApplier> {
 public:
  // Without `paste_mount` (or while it is empty) a file clip is offered
  // without files: it pastes through the save folder.
  ClipboardApplier(std::shared_ptr<AppHandle> app, std::shared_ptr<Pasteboard> board,
                   std::shared_ptr<PasteboardState> state, std::shared_ptr<ClipSource> source,
                   std::shared_ptr<PasteMountSlot> paste_mount = {}, ClipboardTimings timings = {},
                   const Clock& clock = system_clock());

  void on_clipboard_event(const ClipboardEvent& event) override;

  // Hands the text to the main thread, which puts it on the clipboard.
  void pasteboard_write_text(std::string text);

  // True when `clip_id` was the pending claim and this call settled it.
  bool resolve_clip_claim(std::string_view clip_id, ClipClaim::Outcome outcome);
  // Settles the pending claim as failed and, unless the code leaves the offer
  // standing ("clip-timed-out", "clip-source-unreachable"), takes the offer
  // off the clipboard; always emits "onClipboardFailed".
  void release_dead_clip(std::string_view clip_id, std::string_view code);

  std::optional<HeldClip> held_clip() const;
  void clear_held_clip();
  // The plan of the clip the clipboard offers now.
  std::optional<std::pair<std::string, std::vector<PlannedItem>>> offer() const;

 private:
  struct Offer {
    std::string clip_id;
    std::vector<PlannedItem> plan;
  };
  struct Pending {
    std::string clip_id;
    std::shared_ptr<ClipClaim> claim;
  };

  void apply_remote_clip(const std::string& clip_id, const std::shared_ptr<ClipClaim>& claim);
  // Another program asks for the files of the offer in the mount. While the
  // paste window is open there is nothing to do; after it, a person who used
  // this program a moment ago opens it again, anyone else is "clip-blocked"
  // (told at most every clip_blocked_ms). The paths are given either way.
  void mounted_files_requested(PasteMount& mount, const std::string& clip_id);
  void put_local_files_on_pasteboard(const std::vector<std::filesystem::path>& paths);
  void release_dead_clip_promises();
  ClipFailureReporter failure_reporter(const std::string& clip_id);

  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<Pasteboard> board_;
  std::shared_ptr<PasteboardState> state_;
  std::shared_ptr<ClipSource> source_;
  std::shared_ptr<PasteMountSlot> paste_mount_;
  ClipboardTimings timings_;
  const Clock& clock_;
  std::atomic<std::uint64_t> next_blocked_report_ms_{0};
  NamedMutex<std::optional<Pending>> pending_{"clip claim lock"};
  NamedMutex<std::optional<HeldClip>> held_{"clipboard held lock"};
  NamedMutex<std::optional<Offer>> offer_{"clipboard promise lock"};
};

// Puts the text on the clipboard on the main thread, as the program's own
// write; a failure is only logged.
void pasteboard_write_text(const std::shared_ptr<Pasteboard>& board, const std::shared_ptr<PasteboardState>& state,
                           std::string text);

// The clip's files as the plan and the paste mount take them.
std::vector<AnnouncedFile> announced_files(const std::vector<qv::clipboard::ClipStreamFile>& files);

}  // namespace qv::desktop::clipboard
