/*
 * Gives the identity files their two disk operations: flushing a folder, which returns a bare
 * errno, and replacing a file, which maps the failed step to the caller's text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "core/identity/files/identity_file_format.h"
#include "core/identity/files/identity_file_io_internal.h"
#include "core/platform/posix/unique_fd.h"
#include "core/platform/posix/write_atomic.h"

namespace qv::identity::files {
namespace {

QvError io(std::string_view pattern, int err) {
  // The pattern is known only at run time, so fmt cannot check it while compiling; a malformed one
  // throws here.
  return QvError(ErrorKind::Io, fmt::format(fmt::runtime(pattern), errno_text(err)));
}



}  // namespace



// Returns 0 on success. O_DIRECTORY makes a path to a plain file fail at open, and the early
// returns copy errno before the descriptor is closed by its destructor.
int sync_folder(const std::filesystem::path& folder) {
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (::fsync(dir.get()) != 0) return errno;
  return dir.close_now();
}

Status replace_file(const std::filesystem::path& folder, std::string_view name, crypto::ByteView bytes,
                    const WriteTexts& texts) {
  auto written = platform::write_atomic(folder / name, bytes);
  if (written) return {};
  const auto& e = written.error();
  // Six steps fold into four texts. With no default label, a compiler can warn when a step is
  // added; the return after the switch covers a value outside the enumerators.
  switch (e.step) {
    case platform::WriteStep::RemoveStale:
    case platform::WriteStep::Create:
      return std::unexpected(io(texts.create, e.err));
    case platform::WriteStep::Write:
    case platform::WriteStep::Close:
      return std::unexpected(io(texts.write, e.err));
    case platform::WriteStep::Sync:
      return std::unexpected(io(texts.fsync, e.err));
    case platform::WriteStep::Rename:
      return std::unexpected(io(texts.rename, e.err));
  }
  return std::unexpected(io(texts.write, e.err));
}

}  // namespace qv::identity::files
