#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "core/identity/files/identity_file_format.h"
#include "core/identity/files/identity_file_io_internal.h"
#include "core/platform/posix/unique_fd.h"

namespace qv::identity::files {
namespace {

QvError io(std::string_view pattern, int err) {
  return QvError(ErrorKind::Io, fmt::format(fmt::runtime(pattern), errno_text(err)));
}



}  // namespace


std::string errno_text(int err) { return std::generic_category().message(err); }

int sync_folder(const std::filesystem::path& folder) {
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (::fsync(dir.get()) != 0) return errno;
  return dir.close_now();
}

Status replace_file(const std::filesystem::path& folder, std::string_view name, crypto::ByteView bytes,
                    const WriteTexts& texts) {
  const std::filesystem::path target = folder / name;
  const std::filesystem::path temp = folder / fmt::format("{}{}{}", name, kTempInfix, ::getpid());

  // A temporary file left by an earlier crash (or a failed write) goes first,
  // so the exclusive create below always starts from nothing.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(io(texts.create, errno));
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(io(texts.create, errno));

  if (int err = platform::write_all(fd.get(), bytes)) return std::unexpected(io(texts.write, err));
  if (::fsync(fd.get()) != 0) return std::unexpected(io(texts.fsync, errno));
  if (int err = fd.close_now()) return std::unexpected(io(texts.write, err));

  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(io(texts.rename, errno));
  // Without this the rename itself may not survive a power loss.
  if (int err = sync_folder(folder)) return std::unexpected(io(texts.sync_dir, err));
  return {};
}

}  // namespace qv::identity::files
