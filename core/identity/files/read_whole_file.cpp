#include "core/identity/files/read_whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv::identity {

std::expected<crypto::Bytes, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  crypto::Bytes out;
  // Read straight into one buffer of the file's size (the stores the open
  // reads and the error journal run to megabytes); a file that grows while
  // it is read goes on growing the buffer.
  std::size_t got = 0;
  if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.resize(static_cast<std::size_t>(st.st_size));
  std::uint8_t spill[8192];
  for (;;) {
    // Past the expected size, a small read first: the usual end costs no copy.
    const bool full = got == out.size();
    const ssize_t n = full ? ::read(fd, spill, sizeof spill) : ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    if (full) out.insert(out.end(), spill, spill + n);
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

}  // namespace qv::identity
