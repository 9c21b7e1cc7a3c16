#include "desktop/clipboard/fpipc/fp_places.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace qv::desktop::fpipc {
namespace {

constexpr const char* kBuiltInTeamId = "X5KM2ZQ7WB";

bool is_private_folder(const std::string& dir) {
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 0777) == 0700;
}

}  // namespace

std::string team_id() {
  const char* env = std::getenv("QV_TEAM_ID");
  return env && *env ? std::string(env) : std::string(kBuiltInTeamId);
}

std::string fp_group_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string base = runtime && *runtime ? std::string(runtime) : fmt::format("/tmp/quorvane-{}", ::getuid());
  return fmt::format("{}/{}.com.quorvane.app", base, team_id());
}

std::string fp_socket_path() { return fp_group_folder() + "/fileprovider.sock"; }
std::string fp_mount_point_path() { return fp_group_folder() + "/quorvane-clips"; }

std::string fp_extension_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "QuorvaneFileProvider";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return QV_FILEPROVIDER_BUILD_PATH;
}

FpResult<void> check_fp_socket_path(const std::string& path) {
  if (path.size() > kFpMaxSocketPathBytes) {
    return std::unexpected(fmt::format("quorvane's socket path is too long ({} bytes)", path.size()));
  }
  return {};
}

FpResult<void> provision_fp_group_folder(const std::string& folder) {
  const auto slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // The fallback runtime folder is this user's alone, as the single-instance socket makes it.
    const std::string parent = folder.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("app-group container {} is not provisioned", folder));
    }
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("app-group container {} is not provisioned", folder));
  }
  if (!is_private_folder(folder)) return std::unexpected(fmt::format("app-group container {} is not provisioned", folder));
  return {};
}

}  // namespace qv::desktop::fpipc
