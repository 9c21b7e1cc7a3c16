#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "testing/netns_pair.h"

namespace qv::testing {
namespace detail_tcp_relay {

// A numeric address and port as a socket address; false when `ip` is not numeric.
bool socket_address_of(const std::string& ip, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

int dial(const RelayTarget& target) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (!socket_address_of(target.ip, target.port, sa, len)) return -1;
  const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A relay stands for a wire: it passes each piece on as it comes, so it must
// not hold small pieces back for an acknowledgement (the ends themselves
// write without that delay).
void no_delay(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace detail_tcp_relay

std::expected<std::unique_ptr<TcpRelay>, std::string> TcpRelay::start(RelayTarget target, std::string listen_ip,
                                                                      std::uint16_t listen_port, const NetnsHost* listen_in) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (!detail_tcp_relay::socket_address_of(listen_ip, listen_port, sa, len)) {
    return std::unexpected("relay: not a numeric address: " + listen_ip);
  }
  std::unique_ptr<TcpRelay> relay(new TcpRelay());
  relay->target_ = std::move(target);
  // Only the listening socket is made in `listen_in`: the threads that
  // accept and dial the target stay in the caller's namespace.
  std::optional<NetnsThreadScope> in_netns;
  if (listen_in) {
    in_netns.emplace(*listen_in);
    if (!in_netns->ok()) return std::unexpected(in_netns->error());
  }
  relay->listen_fd_ = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (relay->listen_fd_ < 0) return std::unexpected(std::string("relay socket: ") + std::strerror(errno));
  const int one = 1;
  (void)::setsockopt(relay->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(relay->listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(relay->listen_fd_, 64) != 0) {
    return std::unexpected("relay bind " + listen_ip + ":" + std::to_string(listen_port) + ": " + std::strerror(errno));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(relay->listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  relay->port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  in_netns.reset();
  relay->acceptor_ = std::thread([r = relay.get()] { r->accept_loop(); });
  return relay;
}

TcpRelay::~TcpRelay() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard l(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TcpRelay::redirect(RelayTarget target) {
  std::lock_guard l(mu_);
  target_ = std::move(target);
}

void TcpRelay::flip_client_bit_at(std::optional<std::uint64_t> offset) {
  std::lock_guard l(mu_);
  flip_at_ = offset;
}

void TcpRelay::cut(RelayCut how) {
  if (how == RelayCut::Reset) {
    refuse_.store(true);
    reset_epoch_.fetch_add(1);
  } else {
    silent_.store(true);
  }
  cut_done_.store(true);
}

void TcpRelay::cut_at_client_bytes(std::uint64_t client_bytes, RelayCut how, std::function<void()> on_cut) {
  std::lock_guard l(mu_);
  cut_at_ = client_bytes;
  cut_how_ = how;
  on_cut_ = std::move(on_cut);
}

bool TcpRelay::count_client_bytes(std::uint64_t n) {
  const std::uint64_t before = client_bytes_.fetch_add(n);
  std::function<void()> then;
  RelayCut how = RelayCut::Reset;
  {
    std::lock_guard l(mu_);
    if (!cut_at_ || before + n < *cut_at_) return false;
    cut_at_.reset();
    how = cut_how_;
    then = std::move(on_cut_);
  }
  cut(how);
  if (then) then();
  return true;
}

std::optional<std::chrono::steady_clock::time_point> TcpRelay::first_client_byte_at() const {
  std::lock_guard l(mu_);
  return first_byte_at_;
}

void TcpRelay::accept_loop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (refuse_.load()) {
      const linger hard{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(client);
      continue;
    }
    RelayTarget target;
    std::optional<std::uint64_t> flip_at;
    {
      std::lock_guard l(mu_);
      target = target_;
      flip_at = flip_at_;
    }
    const int server = detail_tcp_relay::dial(target);
    if (server < 0) {
      ::close(client);
      continue;
    }
    detail_tcp_relay::no_delay(client);
    detail_tcp_relay::no_delay(server);
    const std::size_t conn = connections_.fetch_add(1);
    std::lock_guard l(mu_);
    open_fds_.push_back(client);
    open_fds_.push_back(server);
    pumps_.emplace_back([this, client, server, flip_at, conn] { pump(client, server, flip_at, conn); });
  }
}

// Copies both ways; a side that ends its sending has that end passed on (a
// half close), and the connection ends when both have, or on any error.
std::vector<TcpRelay::Captured> TcpRelay::captured() const {
  std::lock_guard l(mu_);
  return captured_;
}

void TcpRelay::pump(int client, int server, std::optional<std::uint64_t> flip_at, std::size_t conn) {
  std::uint64_t from_client = 0;
  char buf[64 * 1024];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  int reading = 2;
  bool failed = false;
  const std::uint64_t epoch = reset_epoch_.load();
  bool reset = false;
  while (reading > 0 && !failed && !stop_.load()) {
    if (reset_epoch_.load() != epoch) {
      reset = true;
      break;
    }
    if (silent_.load()) {
      ::poll(nullptr, 0, 50);
      continue;
    }
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && !failed; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      const int to = i == 0 ? server : client;
      if (n == 0) {
        ::shutdown(to, SHUT_WR);
        fds[i].fd = -1;
        --reading;
        continue;
      }
      if (n < 0) {
        failed = true;
        break;
      }
      if (i == 0) {
        if (from_client == 0) {
          std::lock_guard l(mu_);
          if (!first_byte_at_) first_byte_at_ = std::chrono::steady_clock::now();
        }
        if (flip_at && *flip_at >= from_client && *flip_at < from_client + static_cast<std::uint64_t>(n)) {
          buf[*flip_at - from_client] ^= 0x01;
          flipped_.fetch_add(1);
        }
        from_client += static_cast<std::uint64_t>(n);
        if (count_client_bytes(static_cast<std::uint64_t>(n))) {
          if (reset_epoch_.load() != epoch) {
            reset = true;
            break;
          }
          if (silent_.load()) {
            dropped_.fetch_add(static_cast<std::uint64_t>(n));
            break;
          }
        }
      }
      if (capture_.load()) {
        std::lock_guard l(mu_);
        if (captured_.size() <= conn) captured_.resize(conn + 1);
        (i == 0 ? captured_[conn].from_client : captured_[conn].from_server).append(buf, static_cast<std::size_t>(n));
      }
      if (drop_.load()) {
        dropped_.fetch_add(static_cast<std::uint64_t>(n));
        continue;
      }
      if (!detail_tcp_relay::write_all(to, buf, static_cast<std::size_t>(n))) failed = true;
    }
  }
  std::lock_guard l(mu_);
  for (int fd : {client, server}) {
    if (reset) {
      // A zero linger makes the close a reset.
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
    ::close(fd);
    std::erase(open_fds_, fd);
  }
}

}  // namespace qv::testing
