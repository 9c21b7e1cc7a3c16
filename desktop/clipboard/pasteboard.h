// The system clipboard as the shell sees it: a change count raised by each
// change of owner, the targets the owner offers and their data, and the
// writes this program makes. The desktop program implements it over X11's
// CLIPBOARD selection through GTK; tests use SimulatedPasteboard.
//
// Reads may come from any thread (the GTK backend carries them to the main
// loop and waits a bounded time); writes and `owned` run on the main thread,
// reached through run_on_main.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"

namespace qv::desktop::clipboard {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Raised by every change of the clipboard's owner, this program's included.
  virtual std::int64_t change_count() = 0;
  // The targets the current owner offers; nullopt when they could not be read
  // (no owner answers in time), empty when there is no owner.
  virtual std::optional<std::vector<std::string>> targets() = 0;
  // The owner's data for one target; nullopt when it gives none.
  virtual std::optional<std::string> read(std::string_view target) = 0;

  // Main thread only. Each write makes this program the owner (a change of
  // owner) and offers the text or files under their targets; false when the
  // system refused.
  virtual bool write_text(std::string_view text) = 0;
  virtual bool write_files(const std::vector<std::filesystem::path>& paths) = 0;
  // Offers a lazy file clip: its top-level items as paths into the paste
  // mount (none without a mount: then only the self-claim target, so the
  // clipboard no longer shows what was copied before). `on_file_request`
  // runs on the main thread each time another program asks for the files.
  virtual bool write_lazy_offer(const std::vector<std::filesystem::path>& mount_paths,
                                std::function<void()> on_file_request = {}) = 0;
  // Gives up the ownership (the clipboard is then empty).
  virtual void clear() = 0;
  // Whether this program still owns the clipboard.
  virtual bool owned() = 0;

  // Runs `work` on the main thread: at once when called there, else posted
  // (the caller does not wait). An error when the main loop cannot be reached.
  virtual Status run_on_main(std::function<void()> work) = 0;
};

}  // namespace qv::desktop::clipboard
