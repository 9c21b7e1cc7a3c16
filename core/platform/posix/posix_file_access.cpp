#include "core/platform/posix/posix_file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "core/platform/posix/unique_fd.h"

namespace qv::platform {
namespace {

std::unexpected<QvError> os_error(int err) { return fail(ErrorKind::Io, std::strerror(err)); }

std::int64_t mtime_ms(const struct ::stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}


}  // namespace

Result<FileStat> PosixFileAccess::stat(const std::filesystem::path& path) const {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  FileStat out;
  out.path = path;
  out.is_dir = S_ISDIR(st.st_mode);
  out.size = out.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  out.modified_ms = mtime_ms(st);
  return out;
}

Result<crypto::Bytes> PosixFileAccess::read(const std::filesystem::path& path) const {
  // O_NONBLOCK so that opening a pipe with no writer cannot hang; it changes
  // nothing for regular files, the only kind read further.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return os_error(errno);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Io, "not a regular file");

  // One spare byte beyond the size fstat gave, so that reading a file of
  // unchanged size ends at EOF without a reallocation; a file that grew since
  // fstat makes the buffer grow.
  crypto::Bytes out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  return out;
}

Result<std::size_t> PosixFileAccess::read_at(const std::filesystem::path& path, std::uint64_t offset,
                                             std::span<std::uint8_t> out) const {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return os_error(errno);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Io, "not a regular file");
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

}  // namespace qv::platform
