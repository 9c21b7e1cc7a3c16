// Where applying a file clip finds the file provider: the paste mount the
// socket server lists, and the folder the FUSE program shows it in. Filled
// by the file provider's set-up once it runs, emptied when it stops; a
// program without a file provider leaves it empty and clips paste through
// the save folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/domain/named_mutex.h"
#include "desktop/clipboard/paste_mount.h"

namespace qv::desktop::clipboard {

struct FileProviderMount {
  std::shared_ptr<PasteMount> mount;
  // FpMountRoot: none while no FUSE program shows the mount.
  std::optional<std::filesystem::path> root;
};

class PasteMountSlot {
 public:
  void set(FileProviderMount fp) {
    slot_.with([&](FileProviderMount& s) { s = std::move(fp); });
  }
  void clear() { set({}); }
  FileProviderMount get() const {
    return slot_.with([](const FileProviderMount& s) { return s; });
  }

 private:
  NamedMutex<FileProviderMount> slot_{"file provider root lock"};
};

// The paths of the top-level items inside the mount root, in item order;
// none (with a warning) when the root is not known.
std::vector<std::filesystem::path> fp_paths_for_items(const std::vector<MountItem>& items,
                                                      const std::optional<std::filesystem::path>& root);

}  // namespace qv::desktop::clipboard
