#include "desktop/commands/storage_usage.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>

namespace qv::desktop {
namespace detail_storage_usage {

namespace fs = std::filesystem;

bool at_or_below(const fs::path& p, const fs::path& top) {
  auto it = p.begin();
  for (const auto& part : top) {
    if (part.empty()) continue;
    if (it == p.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace detail_storage_usage

DiskCount walk_dir_sizes(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& excluded,
                         int levels) {
  namespace fs = std::filesystem;
  DiskCount out;
  if (levels <= 0) return out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (excluded && detail_storage_usage::at_or_below(p, *excluded)) continue;
    // One lstat gives both the kind (links not followed) and the size: the
    // entry's own status and file_size calls would cost two.
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const DiskCount sub = walk_dir_sizes(p, excluded, levels - 1);
      out.bytes += sub.bytes;
      out.files += sub.files;
      continue;
    }
    out.bytes += S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.files += 1;
  }
  return out;
}

DiskCount outbound_clip_size(const std::filesystem::path& app_dir) {
  namespace fs = std::filesystem;
  DiskCount out;
  std::error_code ec;
  fs::directory_iterator it(app_dir / "clipboard-outbound", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    const auto size = it->file_size(sec);
    if (sec) continue;
    out.bytes += size;
    out.files += 1;
  }
  return out;
}

StorageUsage storage_usage_of(const std::filesystem::path& download_dir, const std::filesystem::path& core_data_dir,
                              const std::optional<std::filesystem::path>& app_dir) {
  const auto staged_path = core_data_dir / "clipboard";
  StorageUsage u;
  u.received = walk_dir_sizes(download_dir, staged_path);
  const DiskCount staged = walk_dir_sizes(staged_path, std::nullopt);
  const DiskCount outbound = app_dir ? outbound_clip_size(*app_dir) : DiskCount{};
  u.staged = DiskCount{staged.bytes + outbound.bytes, staged.files + outbound.files};
  return u;
}

std::string storage_usage_json(const StorageUsage& u) {
  return fmt::format(R"({{"received_bytes":{},"received_files":{},"staged_bytes":{},"staged_files":{}}})", u.received.bytes,
                     u.received.files, u.staged.bytes, u.staged.files);
}

std::uint64_t clear_staged_cache_in(const std::filesystem::path& core_data_dir,
                                    const std::optional<std::filesystem::path>& app_dir,
                                    const std::set<std::string>& held) {
  namespace fs = std::filesystem;
  std::uint64_t freed_outbound = 0;
  if (app_dir) {
    const std::uint64_t measured = outbound_clip_size(*app_dir).bytes;
    std::error_code ec;
    const auto removed = fs::remove_all(*app_dir / "clipboard-outbound", ec);
    freed_outbound = (ec || removed == 0) ? 0 : measured;
  }
  const auto staged_path = core_data_dir / "clipboard";
  const std::uint64_t before = walk_dir_sizes(staged_path, std::nullopt).bytes;
  std::error_code ec;
  fs::directory_iterator it(staged_path, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
      if (held.contains(it->path().filename().string())) continue;
      fs::remove_all(it->path(), sec);
    }
  }
  const std::uint64_t after = walk_dir_sizes(staged_path, std::nullopt).bytes;
  return freed_outbound + (before >= after ? before - after : 0);
}

}  // namespace qv::desktop
