#include "core/identity/files/account_id_file_probe.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/identity/files/identity_file_io_internal.h"
#include "core/identity/identity_names.h"

namespace qv::identity::files {

Result<bool> account_id_file_exists(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / names::kAccountIdFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOENT also covers a missing data folder; ENOTDIR (a data folder path that
  // names a file) is a real fault and reported.
  if (errno == ENOENT) return false;
  return fail(ErrorKind::Io, fmt::format("stat account id: {}", errno_text(errno)));
}

}  // namespace qv::identity::files
