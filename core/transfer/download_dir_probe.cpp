/*
 * Tests a folder by really writing to it: a uniquely named subfolder is made, a small file is
 * written and renamed inside it, and the subfolder is removed again. Failures travel as errno
 * values until probe_download_dir turns them into an Io error.
 */
#include "core/transfer/download_dir_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "core/obs/log.h"
#include "core/platform/posix/unique_fd.h"
#include "core/platform/posix/errno_text.h"

namespace qv::transfer {
namespace detail_download_dir_probe {

// Together with the pid, keeps probes running at once in this process from sharing a folder name.
std::atomic<std::uint64_t> g_probe_counter{0};

using platform::errno_text;

// Writes "qv" into `dir`/probe the way the stores write: a temporary sibling,
// then a rename over the name. 0 or the errno of the failing step.
int write_probe_file(const std::filesystem::path& dir) {
  const auto tmp = dir / fmt::format("probe.{}.tmp", ::getpid());
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return errno;
  static constexpr std::uint8_t kBytes[2] = {'q', 'v'};
  int err = platform::write_all(fd.get(), kBytes);
  // Each step runs only while err is 0, so the first failure is the one reported; a close error
  // counts too.
  if (err == 0) err = fd.close_now();
  if (err == 0 && ::rename(tmp.c_str(), (dir / "probe").c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace detail_download_dir_probe

Status probe_download_dir(const std::filesystem::path& folder) {
  using namespace detail_download_dir_probe;
  const auto probe = folder / fmt::format(".qv-write-probe-{}-{}", ::getpid(), g_probe_counter.fetch_add(1));
  auto refused = [](int err) { return fail(ErrorKind::Io, fmt::format("write check failed: {}", errno_text(err))); };
  std::error_code ignored;
  if (::mkdir(probe.c_str(), 0700) != 0) {
    // Saved first, because the cleanup's own system calls may overwrite errno.
    const int err = errno;
    std::filesystem::remove_all(probe, ignored);
    return refused(err);
  }
  // Held until the probe is removed, so a failed write is cleaned up too.
  const int write_err = write_probe_file(probe);
  std::error_code removed;
  std::filesystem::remove_all(probe, removed);
  if (write_err != 0) return refused(write_err);
  if (removed) {
    log::warn("qv::svc::sessions", "the download folder write check passed but its probe could not be removed",
              {{"error", removed.message()}});
  }
  return {};
}

}  // namespace qv::transfer
