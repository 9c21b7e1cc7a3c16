/*
 * Closes descriptors and writes whole buffers, reporting failures as errno values.
 */
#include "core/platform/posix/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace qv::platform {

int UniqueFd::close_now() {
  if (fd_ < 0) return 0;
  const int r = ::close(fd_);
  // Forgotten even when close failed, so the destructor cannot close a number that was since
  // reused.
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace qv::platform
