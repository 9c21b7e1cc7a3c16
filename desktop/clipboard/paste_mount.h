// The tree a remote file clip shows in the file provider's mount: items with
// stable ids ("<generation>-<position>"), safe and unique names and parent
// links, built from the clip's announced paths and sizes alone. The socket
// server lists and fetches from it while the paste window is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/clocks.h"

namespace qv::desktop::clipboard {

struct MountItem {
  std::string id;
  std::string name;
  std::string path_key;  // the announced clip-relative path of a file; empty for a folder
  std::string parent_id;  // empty at the top level
  std::uint64_t size = 0;
  bool is_folder = false;
  friend bool operator==(const MountItem&, const MountItem&) = default;
};

struct AnnouncedFile {
  std::string path;  // clip-relative, "/"-separated
  std::uint64_t size = 0;
};

struct MountedItem {
  std::string clip_id;
  MountItem item;
};

class PasteMount {
 public:
  // `signal_enumerator` runs when the tree changed (a new layout).
  explicit PasteMount(std::function<void()> signal_enumerator = {}, const Clock& clock = system_clock())
      : signal_(std::move(signal_enumerator)), clock_(clock) {}

  // Mounts the clip: the same layout as the mounted one keeps its items and
  // ids (only the clip id changes) and signals nothing; another layout takes
  // the next generation. Either way the paste window opens for 120 s.
  std::vector<MountItem> update_paste_mount(const std::string& clip_id, const std::vector<AnnouncedFile>& files);

  std::optional<MountedItem> find_mount_item(const std::string& id) const;
  // The mounted clip's id and its items; none when nothing is mounted.
  std::optional<std::pair<std::string, std::vector<MountItem>>> mounted() const;
  // Empties the mount when it still holds `clip_id`.
  void forget(const std::string& clip_id);

  // Until when (Unix ms) FETCH is served; raised, never lowered.
  std::uint64_t paste_window_until_ms() const { return window_until_.load(); }
  void open_paste_window();

 private:
  std::function<void()> signal_;
  const Clock& clock_;
  mutable std::mutex mu_;  // "paste mount clips lock"
  std::optional<std::string> clip_id_;
  std::string signature_;
  std::vector<MountItem> items_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> window_until_{0};
};

// Not empty, not "." or "..", no "/", "\" or NUL.
bool is_safe_name(std::string_view name);
// The name itself, else "stem (n).ext" for n from 2 to 99, whose lower-cased
// form is not in `used` (which it joins); none when unsafe or all are taken.
std::optional<std::string> unique_mount_name(const std::string& name, std::vector<std::string>& used);

}  // namespace qv::desktop::clipboard
