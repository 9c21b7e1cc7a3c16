#include "core/identity/files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "core/identity/identity_names.h"
#include "core/obs/log.h"

namespace qv::identity {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Writes everything, retrying short writes and interruptions; 0 or an errno.
int write_all(int fd, crypto::ByteView bytes) {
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

// Flushes the folder's entry table; 0 or an errno.
int sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  if (::fsync(fd) != 0) err = errno;
  ::close(fd);
  return err;
}

}  // namespace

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
  int err = write_all(fd, bytes);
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
