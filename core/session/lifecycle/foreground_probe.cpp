#include "core/session/lifecycle/foreground_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/session/log_targets.h"

namespace qv::session {
namespace foreground_probe_detail {

class SystemDialer final : public ListenerDialer {
 public:
  bool connects(const ports::SocketAddr& target, std::chrono::milliseconds deadline) override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, target.ip.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(target.port);
      len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, target.ip.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(target.port);
      len = sizeof(sockaddr_in6);
    } else {
      return false;
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(deadline.count())) == 1) {
        int err = 0;
        socklen_t el = sizeof(err);
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
      }
    }
    ::close(fd);
    return ok;
  }
};

void log_checked(std::string_view plane, const ports::SocketAddr& addr, ProbeVerdict v, std::int64_t ms) {
  log::debug(kSessionsLogTarget, "foreground probe: listener checked",
             {{"plane", plane}, {"port", addr.port}, {"verdict", probe_verdict_name(v)},
              {"rebind", v == ProbeVerdict::Dead}, {"ms", ms}});
}

}  // namespace foreground_probe_detail

std::string_view probe_verdict_name(ProbeVerdict v) {
  switch (v) {
    case ProbeVerdict::Answered: return "Answered";
    case ProbeVerdict::Dead: return "Dead";
    case ProbeVerdict::Unprobed: return "Unprobed";
  }
  return "Dead";
}

ListenerDialer& system_listener_dialer() {
  static foreground_probe_detail::SystemDialer dialer;
  return dialer;
}

ProbeTarget probe_target(const ports::SocketAddr& listener, const std::optional<std::string>& lan_ipv4) {
  const bool v6 = listener.ip.find(':') != std::string::npos;
  if (v6) {
    if (listener.ip == "::") return {{"::1", listener.port}, true};
    return {listener, listener.ip == "::1"};
  }
  if (listener.ip == "0.0.0.0") {
    if (lan_ipv4) return {{*lan_ipv4, listener.port}, false};
    return {{"127.0.0.1", listener.port}, true};
  }
  return {listener, listener.ip.starts_with("127.")};
}

ProbeVerdict probe_listener(const ports::SocketAddr& listener, const std::optional<std::string>& lan_ipv4,
                            ListenerDialer& dialer, std::chrono::milliseconds deadline) {
  const ProbeTarget t = probe_target(listener, lan_ipv4);
  if (!dialer.connects(t.addr, deadline)) return ProbeVerdict::Dead;
  return t.loopback ? ProbeVerdict::Unprobed : ProbeVerdict::Answered;
}

void foreground_probe(const std::vector<ProbedReceiver>& receivers, const std::optional<std::string>& lan_ipv4,
                      ListenerDialer& dialer, std::chrono::milliseconds deadline) {
  using foreground_probe_detail::log_checked;
  if (!lan_ipv4) {
    log::debug(kSessionsLogTarget,
               "foreground probe: no LAN IPv4 — loopback only, a LAN-facing failure cannot be seen this sweep");
  }
  // Dials one listener, logs the check and, when it is dead, says so and asks
  // for the re-bind.
  auto check = [&](std::string_view plane, const ports::SocketAddr& addr, const std::function<void()>& rebind) {
    const auto start = std::chrono::steady_clock::now();
    const ProbeVerdict v = probe_listener(addr, lan_ipv4, dialer, deadline);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log_checked(plane, addr, v, static_cast<std::int64_t>(ms.count()));
    if (v != ProbeVerdict::Dead) return;
    log::warn(kSessionsLogTarget,
              fmt::format("foreground probe: {} listener {} does not answer at its peer-facing address — forcing a "
                          "re-bind",
                          plane, addr.to_string()));
    if (rebind) rebind();
  };
  for (const auto& r : receivers) {
    if (r.control) {
      // The wake inside request_rebind sends the accept loop to re-bind.
      if (auto addr = ports::listener_health_addr(*r.control)) check("control", *addr, [&] { r.control->request_rebind(); });
    }
    if (r.data_addr) {
      if (auto addr = r.data_addr()) check("data", *addr, r.force_data_rebind);
    }
  }
}

}  // namespace qv::session
