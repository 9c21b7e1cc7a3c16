// One core per data folder: the open takes an exclusive lock on a file in the
// folder and the session holds it until it is dropped, so a second session,
// program or host on the same folder is refused instead of running beside the
// first and both rewriting the same stores.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/domain/error.h"
#include "core/platform/posix/unique_fd.h"

namespace qv::session {

// The lock file inside the data folder. It is never removed: removing it
// would let a later open lock a new file while another process still holds
// the old one.
inline constexpr std::string_view kDataFolderLockFile = "quorvane.lock";

// Takes the lock (flock, exclusive, without waiting) on `data_dir`'s lock
// file, creating it (0600) when missing; the lock lasts as long as the
// returned descriptor. Io "data folder {path} is in use by another quorvane
// process" when another open holds it, in this process or another one; Io
// "lock data folder {path}: {system text}" when the file cannot be opened or
// locked. Blocking (one open of a file); any plain thread.
Result<std::unique_ptr<platform::UniqueFd>> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace qv::session
