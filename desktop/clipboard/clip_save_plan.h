// A remote file clip written into a folder: the plan decides which announced
// paths may be written at all and groups them into top-level items (one file
// or one folder each); the writer creates every folder and file relative to
// its parent's descriptor, never following a link and never replacing what
// is there, and removes what it created when it fails.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "desktop/clipboard/paste_mount.h"

namespace qv::desktop::clipboard {

struct PlannedFile {
  std::string clip_path;  // the announced path: the key the clip streams it under
  std::string sub_path;   // below the item, "/"-separated; empty for a top-level file
  std::uint64_t size = 0;
  friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

struct PlannedItem {
  std::string name;
  std::vector<PlannedFile> files;
  bool is_folder = false;
  friend bool operator==(const PlannedItem&, const PlannedItem&) = default;
};

// Up to out.size() bytes of one file of the clip from `offset`; 0 at its end.
using ClipReader =
    std::function<Result<std::size_t>(std::string_view clip_path, std::uint64_t offset, std::span<std::uint8_t> out)>;

// A writer's failure: the message shown as it stands.
using WriteOutcome = std::expected<void, std::string>;

// The announced files as items, in order of first appearance. A path with an
// empty, ".", ".." component or one holding "/", "\", ":" or NUL is refused; a
// path whose item (compared lower-cased) is of the other kind, or whose place
// in it equals or nests with a file already planned, collides. Both are
// logged and left out.
std::vector<PlannedItem> plan_clip_save(const std::vector<AnnouncedFile>& files);

// Writes every item into `folder`, stopping at the first error (items already
// written stay). An item whose name is taken, before or while it is written,
// fails with "\"{name}\" is already in that folder".
WriteOutcome write_save_plan(const std::filesystem::path& folder, const std::vector<PlannedItem>& plan,
                             const ClipReader& reader);

// Writes one item at exactly `destination`, which must not exist yet.
WriteOutcome write_planned_item(const std::filesystem::path& destination, const PlannedItem& item,
                                const ClipReader& reader);

// The remembered save folder: the whole text of "clip-save-folder" in the
// data folder; none when it is missing, unreadable or empty.
std::optional<std::string> clip_save_folder_path(const std::filesystem::path& data_dir);

// The canonical form of a folder the user named. InvalidArgument "that folder
// is not available: {}" when it does not resolve, "{} is not a folder" when it
// is something else.
Result<std::filesystem::path> check_save_folder(const std::filesystem::path& path);

}  // namespace qv::desktop::clipboard
