#include "core/platform/posix/finalize_move.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/log_targets.h"
#include "core/platform/posix/unique_fd.h"
#include "core/platform/posix/write_atomic.h"
#include "core/platform/posix/errno_text.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;


// Copies `in` into the already created `out`, flushes it and closes it.
// Returns "" or the failing step with its error.
std::string copy_contents(int in, UniqueFd& out, mode_t mode) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "read: " + errno_text(errno);
    }
    if (n == 0) break;
    if (int e = write_all(out.get(), {reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n)})) return "write: " + errno_text(e);
  }
  if (::fchmod(out.get(), mode & 0777) != 0) return "chmod: " + errno_text(errno);
  if (::fsync(out.get()) != 0) return "flush: " + errno_text(errno);
  if (int e = out.close_now()) return "close: " + errno_text(e);
  return {};
}

// Flushes the folder so a rename into it survives a power loss.
void flush_folder(const fs::path& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.ok() || ::fsync(d.get()) != 0) {
    log::warn(kPosixLogTarget, fmt::format("finalize: could not flush folder {}: {}", dir.string(), errno_text(errno)));
  }
}

Status copy_across_devices(const fs::path& source, const fs::path& destination) {
  const auto failed = [&](std::string_view why) {
    return fail(ErrorKind::Io, fmt::format("copy {} to {}: {}", source.string(), destination.string(), why));
  };
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return failed("open source: " + errno_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failed("stat source: " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return failed("source is not a regular file");

  fs::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  // The atomic writer's temporary name: a copy a killed process left behind
  // is found by remove_atomic_temps like any other.
  const fs::path tmp = dir / atomic_temp_name(destination.filename().string());
  ::unlink(tmp.c_str());  // a stale leftover of an earlier process with the same id
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.ok()) return failed("create " + tmp.filename().string() + ": " + errno_text(errno));

  std::string why = copy_contents(in.get(), out, st.st_mode);
  if (why.empty() && ::rename(tmp.c_str(), destination.c_str()) != 0) why = "rename into place: " + errno_text(errno);
  if (!why.empty()) {
    out.close_now();
    ::unlink(tmp.c_str());
    return failed(why);
  }
  flush_folder(dir);
  return {};
}

}  // namespace

Status finalize_move(const fs::path& source, const fs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  const int e = errno;
  // Only a move between file systems calls for a copy. Any other refusal is
  // reported as it is: copying past it would hide the fault and leave a second copy.
  if (e != EXDEV) {
    return fail(ErrorKind::Io, fmt::format("move {} to {}: {}", source.string(), destination.string(), errno_text(e)));
  }
  if (auto copied = copy_across_devices(source, destination); !copied) return copied;
  if (::unlink(source.c_str()) != 0) {
    log::warn(kPosixLogTarget,
              fmt::format("finalize: copied across devices but could not unlink the plaintext source: {}",
                          errno_text(errno)));
  }
  return {};
}

}  // namespace qv::platform
