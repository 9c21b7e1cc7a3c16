#include "core/identity/roster/file_replace_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/identity/files/identity_file_io_internal.h"
#include "core/platform/posix/unique_fd.h"

namespace qv::identity::detail {
namespace {

// Creates, fills, syncs and closes the temporary file; 0 or an errno.
int write_temp(const std::filesystem::path& temp, crypto::ByteView bytes) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
  int fd = -1;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int err = platform::write_all(fd, bytes);
  if (err == 0) {
    int rc = 0;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = errno;
  }
  // The data may still be incomplete when close reports an error.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

}  // namespace

Result<int> replace_file_through_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                                      crypto::ByteView bytes, const FileReplaceTexts& texts) {
  if (const int err = write_temp(temp, bytes); err != 0) {
    ::unlink(temp.c_str());
    return fail(ErrorKind::Io, fmt::format("{}: {}", texts.write, files::errno_text(err)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(ErrorKind::Io, fmt::format("{}: {}", texts.rename, files::errno_text(err)));
  }
  return files::sync_folder(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
}

}  // namespace qv::identity::detail
