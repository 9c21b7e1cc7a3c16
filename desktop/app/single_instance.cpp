#include "desktop/app/single_instance.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/posix/lock_file.h"
#include "core/platform/posix/unique_fd.h"
#include "core/platform/posix/errno_text.h"

namespace qv::desktop {
namespace detail_single_instance {

constexpr const char* kInstanceLogTarget = "qv::desktop::single_instance";
// How long a launch waits for the running program to take its message.
constexpr int kHandOffWaitSecs = 5;
// Beside the socket: launches that found no program take turns on it.
constexpr const char* kTurnLockName = "instance.lock";

using platform::errno_text;

sockaddr_un instance_address(const std::string& path, bool& ok) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ok = path.size() < sizeof addr.sun_path;
  if (ok) std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

void set_io_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The other end of `fd` runs as this user: the peer of a served connection,
// or the program listening behind a connected socket (the credentials its
// listen() recorded).
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// The socket's folder, made 0700 when missing: anything else than a folder of
// this user that nobody else may enter could hold a socket someone else put there.
std::optional<std::string> unsafe_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + dir + ": " + errno_text(errno);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return "cannot read " + dir + ": " + errno_text(errno);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
  if (st.st_uid != ::getuid()) return dir + " belongs to another user";
  if ((st.st_mode & 077) != 0) return fmt::format("{} is open to other users (mode {:o})", dir, st.st_mode & 0777);
  return std::nullopt;
}

enum class HandOff {
  Taken,        // the running program acknowledged the launch
  NoSocket,     // nothing at the path
  DeadSocket,   // a socket nobody listens on (connection refused)
  NotTaken,     // a program answered but did not take the launch (why)
};

struct HandOffResult {
  HandOff what = HandOff::NoSocket;
  std::string why;
};

// Sends the launch and waits for the one-byte acknowledgement; sends nothing
// to a program of another user, nor a message it would refuse for its size.
HandOffResult hand_off(const std::string& path, const ForwardedLaunch& launch) {
  bool ok = false;
  sockaddr_un addr = instance_address(path, ok);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!ok || !fd.ok()) return {HandOff::NotTaken, "socket: " + errno_text(ok ? errno : ENAMETOOLONG)};
  set_io_timeout(fd.get(), kHandOffWaitSecs);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT) return {HandOff::NoSocket, {}};
    if (errno == ECONNREFUSED) return {HandOff::DeadSocket, {}};
    return {HandOff::NotTaken, "connect: " + errno_text(errno)};
  }
  if (!peer_is_this_user(fd.get())) return {HandOff::NotTaken, "the program listening on " + path + " runs as another user"};
  const std::string message = encode_forwarded_launch(launch);
  if (message.size() > kMaxInstanceMessage) {
    return {HandOff::NotTaken, fmt::format("the launch is {} bytes, more than the {} the running program takes",
                                           message.size(), kMaxInstanceMessage)};
  }
  if (!write_all_fd(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    return {HandOff::NotTaken, "send: " + errno_text(errno)};
  }
  char ack = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd.get(), &ack, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return {HandOff::Taken, {}};
  if (n == 0) return {HandOff::NotTaken, "the running program did not take the launch"};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {HandOff::NotTaken, "the running program did not answer in time"};
  return {HandOff::NotTaken, "receive: " + errno_text(errno)};
}

// The listening socket at `path`, where nothing is; -1 (logged) when it cannot be made.
int listen_at(const std::string& path) {
  bool ok = false;
  sockaddr_un addr = instance_address(path, ok);
  int fd = ok ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    log::warn(kInstanceLogTarget, "cannot listen on " + path + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void without_forwarding(const std::string& why) {
  log::warn(kInstanceLogTarget, why + "; running without single-instance forwarding");
}

}  // namespace detail_single_instance

std::string instance_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && *runtime ? std::string(runtime) + "/quorvane" : "/tmp/quorvane-" + std::to_string(::getuid());
  return dir + "/instance.sock";
}

InstanceClaim SingleInstance::acquire(const ForwardedLaunch& launch, const std::string& socket_path) {
  using namespace detail_single_instance;
  const std::string path = socket_path.empty() ? instance_socket_path() : socket_path;
  const std::string dir = path.substr(0, path.rfind('/'));
  bool fits = false;
  (void)instance_address(path, fits);
  if (!fits) {
    without_forwarding(path + " is too long for a socket");
    return {};
  }
  if (auto why = unsafe_folder(dir)) {
    without_forwarding(*why);
    return {};
  }
  auto first = hand_off(path, launch);
  if (first.what == HandOff::Taken) return {InstanceRole::Forwarded, nullptr, {}};
  if (first.what == HandOff::NotTaken) return {InstanceRole::Refused, nullptr, std::move(first.why)};

  // No program answered. Launches at this point take turns, so that only the
  // first listens and the others hand off to it.
  const std::string turn_lock = dir + "/" + kTurnLockName;
  auto turn = platform::lock_file(turn_lock, true);
  if (!turn) {
    without_forwarding("cannot lock " + turn_lock + ": " + errno_text(turn.error()));
    return {};
  }
  auto second = hand_off(path, launch);
  switch (second.what) {
    case HandOff::Taken:
      return {InstanceRole::Forwarded, nullptr, {}};
    case HandOff::NotTaken:
      return {InstanceRole::Refused, nullptr, std::move(second.why)};
    case HandOff::DeadSocket:
      // Nobody listens on it: the socket of a program that is gone.
      ::unlink(path.c_str());
      break;
    case HandOff::NoSocket:
      break;
  }
  const int fd = listen_at(path);
  if (fd < 0) return {};
  return {InstanceRole::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(fd, path)), {}};
}

SingleInstance::~SingleInstance() {
  if (source_) g_source_remove(source_);
  if (fd_ >= 0) {
    // The name goes while the socket still listens: once it refuses
    // connections a new launch may take the name over, and removing it then
    // would remove that launch's live socket.
    ::unlink(path_.c_str());
    ::close(fd_);
  }
}

void SingleInstance::serve(std::function<void(const ForwardedLaunch&)> fn) {
  using namespace detail_single_instance;
  fn_ = std::move(fn);
  source_ = g_unix_fd_add(
      fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<SingleInstance*>(data);
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return G_SOURCE_CONTINUE;
        if (!peer_is_this_user(client)) {
          log::warn(kInstanceLogTarget, "forwarded launch from another user refused");
          ::close(client);
          return G_SOURCE_CONTINUE;
        }
        // A peer that stalls cannot hold the main loop longer than this.
        set_io_timeout(client, 2);
        std::string body;
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(client, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          body.append(buf, static_cast<std::size_t>(n));
          if (body.size() > kMaxInstanceMessage) break;
        }
        auto launch = decode_forwarded_launch(body);
        if (launch) {
          write_all_fd(client, "1");
          self->fn_(*launch);
        } else {
          log::warn(kInstanceLogTarget, "forwarded launch dropped: " + launch.error().text);
        }
        ::close(client);
        return G_SOURCE_CONTINUE;
      },
      this);
}

}  // namespace qv::desktop
