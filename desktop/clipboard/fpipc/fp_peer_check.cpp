#include "desktop/clipboard/fpipc/fp_peer_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/platform/posix/errno_text.h"
#include "desktop/clipboard/fpipc/fp_places.h"

// Linux 6.5 has it; Debian 12's headers do not name it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace qv::desktop::fpipc {
namespace {

struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> canonical(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return p.string();
}

// The pid a pidfd stands for, from its fdinfo; -1 when the process is gone.
int pid_of_pidfd(int pidfd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  OwnedFd info{::open(path, O_RDONLY | O_CLOEXEC)};
  if (info.fd < 0) return -1;
  char text[1024];
  const ssize_t n = ::read(info.fd, text, sizeof text - 1);
  if (n <= 0) return -1;
  text[n] = '\0';
  for (const char* line = text; line != nullptr && *line != '\0';) {
    if (std::strncmp(line, "Pid:", 4) == 0) return std::atoi(line + 4);
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return -1;
}

bool pidfd_alive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;  // a pidfd turns readable when its process exits
}

}  // namespace

std::vector<std::string> fp_trusted_executables() {
  std::vector<std::string> out;
  if (auto self = canonical("/proc/self/exe")) out.push_back(*self);
  if (auto extension = canonical(fp_extension_path())) out.push_back(*extension);
  return out;
}

FpResult<void> check_fp_caller(int fd, const std::vector<std::string>& trusted) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(fmt::format("could not read the caller's identity (SO_PEERCRED: {})", qv::platform::errno_text(errno)));
  }
  auto refuse = [&](std::string why) { return std::unexpected(fmt::format("caller pid {}: {}", cred.pid, why)); };
  if (cred.uid != ::getuid()) return refuse(fmt::format("uid {} is not this user", cred.uid));

  OwnedFd pidfd;
  socklen_t plen = sizeof pidfd.fd;
  int pid = cred.pid;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd.fd, &plen) == 0 && pidfd.fd >= 0) {
    pid = pid_of_pidfd(pidfd.fd);
  } else {
    pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
    if (pidfd.fd < 0) return refuse(fmt::format("not a trusted quorvane component (pidfd: {})", qv::platform::errno_text(errno)));
  }
  if (pid <= 0) return refuse("not a trusted quorvane component (the caller has exited)");
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return refuse(fmt::format("not a trusted quorvane component ({})", ec.message()));
  // Only while the pidfd's process still lives does /proc/<pid> name it.
  if (!pidfd_alive(pidfd.fd)) return refuse("not a trusted quorvane component (the caller has exited)");
  // The kernel names the executable by its resolved path, so it compares
  // with the canonical trusted paths as it stands.
  const std::string path = exe.string();
  if (std::find(trusted.begin(), trusted.end(), path) == trusted.end()) {
    return refuse(fmt::format("not a trusted quorvane component ({})", path));
  }
  return {};
}

}  // namespace qv::desktop::fpipc
