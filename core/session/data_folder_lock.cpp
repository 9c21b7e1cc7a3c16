#include "core/session/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace qv::session {

Result<std::unique_ptr<platform::UniqueFd>> lock_data_folder(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kDataFolderLockFile;
  const auto failed = [&](int err) {
    return fail(ErrorKind::Io,
                fmt::format("lock data folder {}: {}", data_dir.string(), std::generic_category().message(err)));
  };
  auto fd = std::make_unique<platform::UniqueFd>(
      ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd->ok()) return failed(errno);
  // flock belongs to the open file description, so a second open of the
  // folder in this very process is refused as well as one in another.
  int rc = 0;
  do {
    rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(ErrorKind::Io,
                  fmt::format("data folder {} is in use by another quorvane process", data_dir.string()));
    }
    return failed(errno);
  }
  return fd;
}

}  // namespace qv::session
