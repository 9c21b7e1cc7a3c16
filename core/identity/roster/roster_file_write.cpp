#include "core/identity/roster/roster_file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace qv::identity {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

Status write_roster_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                crypto::ByteView bytes) {
  auto write_fail = [&](int err) {
    ::unlink(temp.c_str());
    return fail(ErrorKind::Io, "write roster: " + errno_text(err));
  };

  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(ErrorKind::Io, "write roster: " + errno_text(errno));

  int fd = -1;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // Nothing was created when the exclusive create failed, so nothing to remove.
  if (fd < 0) return fail(ErrorKind::Io, "write roster: " + errno_text(errno));

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return write_fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return write_fail(err);
  }
  // The data is on disk already; a close error still means the file may be incomplete.
  if (::close(fd) != 0 && errno != EINTR) return write_fail(errno);

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(ErrorKind::Io, "rename roster: " + errno_text(err));
  }

  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  int dfd = -1;
  do {
    dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dfd < 0 && errno == EINTR);
  if (dfd < 0) return fail(ErrorKind::Io, "sync roster dir: " + errno_text(errno));
  do {
    rc = ::fsync(dfd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(ErrorKind::Io, "sync roster dir: " + errno_text(err));
  return {};
}

}  // namespace qv::identity
