#include "desktop/fileprovider/fp_domain.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/obs/log.h"
#include "core/platform/posix/errno_text.h"

extern char** environ;

namespace qv::desktop::fileprovider {
namespace {
constexpr std::string_view kDomainLog = "quorvane_desktop::fileprovider";
}

void lazy_unmount(const std::string& path) {
  if (::umount2(path.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT) return;
  // Not root: the FUSE helper may take down this user's own mounts.
  pid_t pid = -1;
  std::vector<std::string> args = {"fusermount3", "-u", "-z", "-q", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
}

fpipc::FpResult<std::unique_ptr<FpDomain>> FpDomain::register_fp_domain(const FpDomainOptions& options) {
  const int probe = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (probe < 0) {
    return std::unexpected(fmt::format("no file provider domain: FUSE is unavailable ({})", platform::errno_text(errno)));
  }
  ::close(probe);
  lazy_unmount(options.mount_point);
  ::mkdir(options.mount_point.c_str(), 0700);

  std::vector<std::string> args = {options.extension, "--socket", options.socket_path, options.mount_point};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  // The program starts with SIGUSR1 blocked, so a signal_fp_enumerator before
  // it has set up its handler waits for it rather than ending it.
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
  const pid_t pid = ::fork();
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(fmt::format("no file provider domain: {}", platform::errno_text(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The program ends
    // with this one, even when this one is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  qv::log::info(kDomainLog, fmt::format("file provider domain registered: {} (pid {})", options.mount_point, pid));
  return std::unique_ptr<FpDomain>(new FpDomain(pid, options.mount_point));
}

void FpDomain::signal_fp_enumerator() const { ::kill(pid_, SIGUSR1); }

FpDomain::~FpDomain() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  lazy_unmount(mount_point_);
}

}  // namespace qv::desktop::fileprovider
