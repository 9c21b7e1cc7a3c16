// An exclusive lock on a file for as long as its descriptor is held: the data
// folder's lock, the desktop launches' turn at the single-instance socket.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "core/platform/posix/unique_fd.h"

namespace qv::platform {

// Takes an exclusive flock on `path`, creating the file (0600) when missing
// and never through a link; the lock lasts as long as the returned
// descriptor. The lock belongs to the open file description, so a second
// take of the same file is refused in this very process as well as in
// another one. With `wait` it blocks until no other holder is left; without,
// it fails at once with EWOULDBLOCK while one is. Otherwise the errno of the
// open or of the lock. Blocking; any plain thread.
std::expected<std::unique_ptr<UniqueFd>, int> lock_file(const std::filesystem::path& path, bool wait);

}  // namespace qv::platform
