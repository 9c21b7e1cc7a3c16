/*
 * Opens, uses and replaces the pair of UDP sockets behind LAN discovery. The free functions build
 * plain descriptors and clean up after themselves on failure; DiscoverySocket then stores each
 * descriptor together with its pin flag, and close_record undoes both. Multicast sends and
 * receives go through the main socket, while unicast prefers the send socket. Each operation holds
 * a shared lock on its slot for the whole system call, so restart() cannot close a descriptor that
 * is in use. An empty main slot is a normal state after a failed restart, and it lasts until a
 * later restart succeeds.
 */
#include "core/wires/lan_discovery/discovery_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/domain/lan_ports.h"
#include "core/obs/log.h"
#include "core/platform/net_bind/net_binder.h"
#include "core/wires/lan_discovery/lan_discovery_names.h"
#include "core/platform/posix/errno_text.h"

namespace qv::lan {

namespace {

// Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
constexpr std::size_t kDiscoveryRecvBuffer = 65536;

using platform::errno_text;

// An open failure and whether it means the network itself is unusable (create,
// reuse-address, bind) rather than not ready yet (join, send-interface, blocking).
struct DiscoveryOpenError {
  QvError error;
  // Read by restart() to choose between Failed and NoUsableNetworkYet; lan_discovery_socket drops
  // it and passes on the error alone.
  bool hard = false;
};

// The port is given in host order and swapped here. The address bytes are already in network
// order, so they are copied as they stand.
sockaddr_in discovery_sockaddr(const Ipv4Bytes& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  return sa;
}

in_addr discovery_in_addr(const Ipv4Bytes& ip) {
  in_addr a{};
  std::memcpy(&a, ip.data(), 4);
  return a;
}

// Must run while fd is still open: once closed, the kernel may give the same number to another
// socket, and the unpin would then hit that one.
void release_discovery_pin(int fd, bool pinned) {
  if (!pinned) return;
  if (auto binder = platform::registered_net_binder()) binder->unpin(fd);
}

// The result records whether pin_socket was called, and it must be kept with the descriptor so
// that the matching unpin happens only for sockets that went through pinning.
bool pin_discovery_fd(int fd) {
  if (platform::net_binder_pin_state() == platform::kPinStateUnpinned) return false;
  platform::pin_socket(fd, platform::PinTarget::Wifi);
  return true;
}

struct OpenedDiscoveryFd {
  int fd;
  bool pinned;
};

// Steps run in a fixed order: create, reuse options, bind, pin, join, send interface, blocking
// mode. Failures up to bind are hard, later ones soft. With tolerant_join a refused join, and a
// refused send interface after it, are only logged; a refused send interface after a successful
// join is still an error.
std::expected<OpenedDiscoveryFd, DiscoveryOpenError> open_discovery_main(std::uint16_t port, const Ipv4Bytes& group,
                                                                        std::optional<Ipv4Bytes> iface,
                                                                        bool tolerant_join) {
  // Callers format errno into the text before this runs, so the unpin and close here cannot
  // overwrite the reported cause. A negative fd means there is nothing to close.
  auto fail_with = [](int fd, bool pinned, bool hard, std::string text) {
    release_discovery_pin(fd, pinned);
    if (fd >= 0) ::close(fd);
    return std::unexpected(DiscoveryOpenError{QvError(ErrorKind::Transport, std::move(text)), hard});
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_with(-1, false, true, fmt::format("create udp socket: {}", errno_text(errno)));
  int one = 1;
  // Has to be set before bind, which is where the kernel checks whether the port may be shared.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail_with(fd, false, true, fmt::format("set reuse_address: {}", errno_text(errno)));
  }
  // Several services of one process share the port; a kernel without the
  // option still works for one of them.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Bound to the wildcard address because a socket bound to the interface address would not
  // receive datagrams addressed to the group.
  auto any = discovery_sockaddr(Ipv4Bytes{0, 0, 0, 0}, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return fail_with(fd, false, true, fmt::format("bind udp {}: {}", port, errno_text(errno)));
  }
  const bool pinned = pin_discovery_fd(fd);
  const Ipv4Bytes join_on = iface.value_or(Ipv4Bytes{0, 0, 0, 0});
  const std::string join_text = ipv4_text(join_on);
  ip_mreq mreq{};
  mreq.imr_multiaddr = discovery_in_addr(group);
  mreq.imr_interface = discovery_in_addr(join_on);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) {
    // The join only affects receiving. Outgoing multicast follows the routing table unless the
    // interface is set separately here.
    if (iface) {
      in_addr ifa = discovery_in_addr(*iface);
      if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
        return fail_with(fd, pinned, false,
                         fmt::format("set multicast send iface {}: {}", join_text, errno_text(errno)));
      }
    }
  } else {
    // Saved at once, since later calls may change errno before the text is used.
    const std::string why = errno_text(errno);
    if (!tolerant_join) return fail_with(fd, pinned, false, fmt::format("join multicast group on {}: {}", join_text, why));
    log::warn(kLanWireLogTarget,
              fmt::format("multicast join refused on {} (port {}): {} — keeping the socket, UNICAST-ONLY receive; "
                          "the join is re-attempted on every reopen",
                          join_text, port, why));
    if (iface) {
      in_addr ifa = discovery_in_addr(*iface);
      if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
        log::warn(kLanWireLogTarget, fmt::format("multicast send-iface pin {} refused after a refused join: {} — ignored",
                                                 join_text, errno_text(errno)));
      }
    }
  }
  // recv() relies on a blocking descriptor: it asks for non-blocking reads per call with
  // MSG_DONTWAIT and otherwise waits under SO_RCVTIMEO.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail_with(fd, pinned, false, fmt::format("set blocking: {}", errno_text(errno)));
  }
  return OpenedDiscoveryFd{fd, pinned};
}

// Every failure yields none rather than an error, because send_unicast can fall back to the main
// socket.
std::optional<OpenedDiscoveryFd> open_discovery_send(const std::optional<Ipv4Bytes>& iface) {
  if (!iface) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Port 0 lets the kernel pick a free port, which send_socket_port() reads back.
  auto sa = discovery_sockaddr(*iface, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return OpenedDiscoveryFd{fd, pin_discovery_fd(fd)};
}

QvError being_recreated() { return QvError(ErrorKind::Transport, "discovery socket is being re-created"); }

}  // namespace

std::string ipv4_text(const Ipv4Bytes& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// The copy supplies the terminating zero that inet_pton needs and a string_view does not promise.
// Short forms such as "10.1" are refused.
std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  Ipv4Bytes out{};
  std::memcpy(out.data(), &a, 4);
  return out;
}

DiscoverySocket::DiscoverySocket(std::uint16_t port, InterfaceSource source, bool tolerant_join)
    : port_(port), source_(std::move(source)), tolerant_join_(tolerant_join) {
  // The result is dereferenced without a check, so kMulticastGroup must stay a valid dotted quad.
  group_ = *parse_ipv4(kMulticastGroup);
}

DiscoverySocket::~DiscoverySocket() {
  close_record(main_);
  close_record(send_);
}

// Emptying the slot makes a second call do nothing, so a descriptor is closed once. The caller
// must hold the slot's write lock or, as in the destructor, be the last user.
void DiscoverySocket::close_record(std::optional<SocketRecord>& r) {
  if (!r) return;
  release_discovery_pin(r->fd, r->pinned);
  ::close(r->fd);
  r.reset();
}

Result<std::shared_ptr<DiscoverySocket>> lan_discovery_socket(std::uint16_t port, InterfaceSource source,
                                                             bool tolerant_join) {
  // Uses new because the constructor is private: this function is a friend, but make_shared is
  // not.
  std::shared_ptr<DiscoverySocket> s(new DiscoverySocket(port, std::move(source), tolerant_join));
  // An empty source counts as having no interface. The one answer serves both sockets, so they
  // agree on the address.
  std::optional<Ipv4Bytes> iface = s->source_ ? s->source_() : std::nullopt;
  auto main = open_discovery_main(port, s->group_, iface, tolerant_join);
  if (!main) return std::unexpected(std::move(main.error().error));
  s->main_ = DiscoverySocket::SocketRecord{main->fd, main->pinned};
  if (auto send = open_discovery_send(iface)) s->send_ = DiscoverySocket::SocketRecord{send->fd, send->pinned};
  return s;
}

Status DiscoverySocket::send_multicast(const std::vector<std::uint8_t>& bytes) {
  std::shared_lock lock(main_mu_);
  if (!main_) return std::unexpected(being_recreated());
  // Sent from the main socket, so receivers see the service port as the source port.
  auto to = discovery_sockaddr(group_, port_);
  if (::sendto(main_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    return fail(ErrorKind::Transport, fmt::format("send multicast: {}", errno_text(errno)));
  }
  return {};
}

Status DiscoverySocket::send_unicast(const std::vector<std::uint8_t>& bytes, const std::string& ip) {
  // Only shapes the address in error texts: "fe80::1" on port 53317 is shown as "[fe80::1]:53317".
  const bool v6 = ip.find(':') != std::string::npos;
  const std::string dest = v6 ? fmt::format("[{}]:{}", ip, port_) : fmt::format("{}:{}", ip, port_);
  auto send_through = [&](int fd) -> Status {
    auto v4 = parse_ipv4(ip);
    // The sockets are IPv4; an IPv6 target is refused by the kernel the same
    // way a wrong family is, so the caller logs it like any failed target.
    if (!v4) return fail(ErrorKind::Transport, fmt::format("send unicast advert to {}: {}", dest, errno_text(EAFNOSUPPORT)));
    auto to = discovery_sockaddr(*v4, port_);
    if (::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      return fail(ErrorKind::Transport, fmt::format("send unicast advert to {}: {}", dest, errno_text(errno)));
    }
    return {};
  };
  {
    // The send lock is released before the main lock is requested. Holding both in this order
    // would be the reverse of restart() and could deadlock.
    std::shared_lock lock(send_mu_);
    if (send_) return send_through(send_->fd);
  }
  std::shared_lock lock(main_mu_);
  if (!main_) return std::unexpected(being_recreated());
  return send_through(main_->fd);
}

Result<std::optional<Datagram>> DiscoverySocket::recv(std::uint64_t timeout_ms) {
  std::shared_lock lock(main_mu_);
  if (!main_) return std::unexpected(being_recreated());
  using SteadyClock = std::chrono::steady_clock;
  // Fixed once, so interrupted calls retry with the time that is left instead of the full timeout.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  // One receive buffer per thread: a datagram is copied out at its own size,
  // so a receive costs no 64 KiB allocation.
  thread_local std::vector<std::uint8_t> buf(kDiscoveryRecvBuffer);
  // A datagram already queued is taken at once, without arming the timeout.
  bool waited = false;
  for (;;) {
    int flags = MSG_DONTWAIT;
    if (waited) {
      const auto now = SteadyClock::now();
      // With a timeout of 0 the first pass polls the queue and the second returns none here,
      // without ever blocking.
      if (now >= deadline) return std::optional<Datagram>{};
      auto remaining_us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
      // A zero SO_RCVTIMEO means wait without limit, so a remainder below one microsecond is
      // rounded up. For example, 1,500,000 microseconds left becomes 1 second and 500,000
      // microseconds.
      if (remaining_us < 1) remaining_us = 1;
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(remaining_us / 1'000'000);
      tv.tv_usec = static_cast<suseconds_t>(remaining_us % 1'000'000);
      if (::setsockopt(main_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return fail(ErrorKind::Transport, fmt::format("set read timeout: {}", errno_text(errno)));
      }
      flags = 0;
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(main_->fd, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Zero is a valid length: an empty datagram is returned with no bytes, which differs from the
    // none of a timeout.
    if (n >= 0) {
      Datagram d;
      d.bytes.assign(buf.begin(), buf.begin() + n);
      char text[INET6_ADDRSTRLEN] = {};
      if (from.ss_family == AF_INET6) {
        auto* sa6 = reinterpret_cast<const sockaddr_in6*>(&from);
        ::inet_ntop(AF_INET6, &sa6->sin6_addr, text, sizeof text);
        d.source = DatagramSource{text, ntohs(sa6->sin6_port), true};
      } else {
        auto* sa4 = reinterpret_cast<const sockaddr_in*>(&from);
        ::inet_ntop(AF_INET, &sa4->sin_addr, text, sizeof text);
        d.source = DatagramSource{text, ntohs(sa4->sin_port), false};
      }
      return std::optional<Datagram>{std::move(d)};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
      // The first empty result comes from the non-blocking poll, so the loop goes round again to
      // wait; a second one means the time is up.
      if (!waited) {
        waited = true;
        continue;
      }
      return std::optional<Datagram>{};
    }
    return fail(ErrorKind::Transport, fmt::format("recv: {}", errno_text(errno)));
  }
}

// Waits for running receives and multicast sends to finish, so it can take as long as the longest
// recv timeout in progress. If the main socket cannot be opened, main_ stays empty while a newly
// opened send socket is kept, and unicast sends may still work.
RestartResult DiscoverySocket::restart() {
  std::unique_lock main_lock(main_mu_);
  // Closed before the source is asked and the port is bound again, so the old socket does not
  // compete for the port.
  close_record(main_);
  std::optional<Ipv4Bytes> iface = source_ ? source_() : std::nullopt;
  // Opened before the send lock is taken, which keeps unicast senders blocked only for the swap.
  auto send = open_discovery_send(iface);
  {
    std::unique_lock send_lock(send_mu_);
    // The old send socket goes even when no new one was opened, because its address may no longer
    // belong to the device.
    close_record(send_);
    if (send) send_ = SocketRecord{send->fd, send->pinned};
  }
  auto main = open_discovery_main(port_, group_, iface, tolerant_join_);
  if (!main) {
    return RestartResult{main.error().hard ? RestartOutcome::Failed : RestartOutcome::NoUsableNetworkYet,
                         std::move(main.error().error)};
  }
  main_ = SocketRecord{main->fd, main->pinned};
  return RestartResult{RestartOutcome::Recreated, std::nullopt};
}

std::uint16_t DiscoverySocket::send_socket_port() const {
  std::shared_lock lock(send_mu_);
  if (!send_) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Returns 0 on failure too, so a caller cannot tell that from a missing send socket.
  if (::getsockname(send_->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace qv::lan
