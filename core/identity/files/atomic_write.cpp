#include "core/identity/files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "core/identity/files/identity_file_io_internal.h"
#include "core/platform/posix/unique_fd.h"
#include "core/identity/identity_names.h"
#include "core/obs/log.h"

namespace qv::identity {
using files::errno_text;
using files::sync_folder;

std::string atomic_write_temp_name(std::string_view name) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return "." + std::string(name) + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(now.tv_nsec);
}

Status write_file_atomic(const std::filesystem::path& folder, std::string_view name, crypto::ByteView bytes) {
  const std::filesystem::path tmp = folder / atomic_write_temp_name(name);
  const std::filesystem::path target = folder / std::string(name);
  auto write_temp_error = [](int err) { return fail(ErrorKind::Keystore, "write temp: " + errno_text(err)); };

  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return write_temp_error(errno);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return write_temp_error(errno);
  int err = platform::write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(tmp.c_str());
    return write_temp_error(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail(ErrorKind::Keystore, "rename: " + errno_text(err));
  }
  if (const int sync_err = sync_folder(folder); sync_err != 0) {
    log::warn(kIdentityLogTarget, "folder flush after rename failed",
              {{"file", name}, {"error", errno_text(sync_err)}});
  }
  return {};
}

}  // namespace qv::identity
