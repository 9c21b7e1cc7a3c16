// What the program keeps on disk: the received files in the download folder
// and the staged clipboard material (the core's "clipboard" folder and the
// shell's "clipboard-outbound"), counted and cleared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace qv::desktop {

struct DiskCount {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  friend bool operator==(const DiskCount&, const DiskCount&) = default;
};

inline constexpr int kWalkLevels = 16;

// Every entry below `folder`, links not followed, down to `levels` levels of
// subfolders; entries at or below `excluded` (compared by whole components)
// are skipped. A folder that cannot be listed, or one reached with no level
// left, counts nothing.
DiskCount walk_dir_sizes(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& excluded,
                         int levels = kWalkLevels);
// The regular files directly inside app_dir/"clipboard-outbound".
DiskCount outbound_clip_size(const std::filesystem::path& app_dir);

struct StorageUsage {
  DiskCount received;
  DiskCount staged;
};
StorageUsage storage_usage_of(const std::filesystem::path& download_dir, const std::filesystem::path& core_data_dir,
                              const std::optional<std::filesystem::path>& app_dir);
// {"received_bytes","received_files","staged_bytes","staged_files"}
std::string storage_usage_json(const StorageUsage& u);

// Deletes "clipboard-outbound" and every staged item folder not in `held`;
// the bytes freed.
std::uint64_t clear_staged_cache_in(const std::filesystem::path& core_data_dir,
                                    const std::optional<std::filesystem::path>& app_dir,
                                    const std::set<std::string>& held);

}  // namespace qv::desktop
