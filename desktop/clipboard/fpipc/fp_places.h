// Where the file provider's two programs meet: the group folder in the user's
// runtime folder, the socket in it and the mount point beside the socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "desktop/clipboard/fpipc/fp_clip_source.h"

namespace qv::desktop::fpipc {

// `QV_TEAM_ID` when set and not empty, else the built-in team id.
std::string team_id();
// The runtime folder ($XDG_RUNTIME_DIR, else the per-user fallback the
// single-instance socket uses) joined with "<team id>.com.quorvane.app".
std::string fp_group_folder();
std::string fp_socket_path();       // "fileprovider.sock" in the group folder
std::string fp_mount_point_path();  // "quorvane-clips" in the group folder

// The file provider program: beside this program when installed, else the
// build tree's.
std::string fp_extension_path();

// sun_path holds at most this many bytes of path (and its terminating zero).
inline constexpr std::size_t kFpMaxSocketPathBytes = 107;
// "quorvane's socket path is too long ({} bytes)" over the limit.
FpResult<void> check_fp_socket_path(const std::string& path);

// Creates the group folder 0700 when missing, and the folders above it that
// the fallback needs. One that exists but is not this user's 0700 folder
// gives "app-group container {} is not provisioned".
FpResult<void> provision_fp_group_folder(const std::string& folder);

}  // namespace qv::desktop::fpipc
