#include "core/session/data_folder_lock.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/platform/posix/lock_file.h"

namespace qv::session {

Result<std::unique_ptr<platform::UniqueFd>> lock_data_folder(const std::filesystem::path& data_dir) {
  // The lock belongs to the open file description, so a second open of the
  // folder in this very process is refused as well as one in another.
  auto fd = platform::lock_file(data_dir / kDataFolderLockFile, false);
  if (fd) return std::move(*fd);
  if (fd.error() == EWOULDBLOCK) {
    return fail(ErrorKind::Io, fmt::format("data folder {} is in use by another quorvane process", data_dir.string()));
  }
  return fail(ErrorKind::Io,
              fmt::format("lock data folder {}: {}", data_dir.string(), std::generic_category().message(fd.error())));
}

}  // namespace qv::session
