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

#include "core/obs/log.h"

namespace qv::desktop {
namespace {

constexpr const char* kInstanceLogTarget = "qv::desktop::single_instance";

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

// Sends the launch and waits for the one-byte acknowledgement.
bool forward_launch(const std::string& path, const ForwardedLaunch& launch) {
  bool ok = false;
  sockaddr_un addr = instance_address(path, ok);
  if (!ok) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_io_timeout(fd, 5);
  bool sent = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    sent = write_all_fd(fd, encode_forwarded_launch(launch)) && ::shutdown(fd, SHUT_WR) == 0;
    char ack = 0;
    sent = sent && ::recv(fd, &ack, 1, 0) == 1;
  }
  ::close(fd);
  return sent;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::string instance_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && *runtime ? std::string(runtime) + "/quorvane" : "/tmp/quorvane-" + std::to_string(::getuid());
  return dir + "/instance.sock";
}

std::pair<InstanceRole, std::unique_ptr<SingleInstance>> SingleInstance::acquire(const ForwardedLaunch& launch) {
  const std::string path = instance_socket_path();
  if (forward_launch(path, launch)) return {InstanceRole::Forwarded, nullptr};
  const std::string dir = path.substr(0, path.rfind('/'));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log::warn(kInstanceLogTarget, "cannot create " + dir + ": " + std::strerror(errno));
    return {InstanceRole::Primary, nullptr};
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    log::warn(kInstanceLogTarget, dir + " is not this user's folder; running without single-instance forwarding");
    return {InstanceRole::Primary, nullptr};
  }
  ::chmod(dir.c_str(), 0700);
  // Nothing answered: whatever socket file is there belongs to a dead instance.
  ::unlink(path.c_str());
  bool ok = false;
  sockaddr_un addr = instance_address(path, ok);
  int fd = ok ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    log::warn(kInstanceLogTarget, "cannot listen on " + path + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return {InstanceRole::Primary, nullptr};
  }
  return {InstanceRole::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(fd, path))};
}

SingleInstance::~SingleInstance() {
  if (source_) g_source_remove(source_);
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

void SingleInstance::serve(std::function<void(const ForwardedLaunch&)> fn) {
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
