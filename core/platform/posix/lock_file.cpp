/*
 * Opens or creates the lock file and retries flock while signals interrupt it; on failure the
 * unique_ptr closes the descriptor, on success the caller holds the lock with it.
 */
#include "core/platform/posix/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace qv::platform {

std::expected<std::unique_ptr<UniqueFd>, int> lock_file(const std::filesystem::path& path, bool wait) {
  auto fd = std::make_unique<UniqueFd>(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd->ok()) return std::unexpected(errno);
  int rc = 0;
  do {
    rc = ::flock(fd->get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno);
  return fd;
}

}  // namespace qv::platform
