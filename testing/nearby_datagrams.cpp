/*
 * Makes nearby adverts with deliberate oddities, multicasts them from inside a host's network
 * namespace, and records what reaches the group there. Work that must happen in a namespace runs
 * on a short-lived thread that is joined at once, so the caller's thread never changes namespace.
 * A socket keeps the namespace it was made in, which lets the capture's long-lived reader run
 * outside it. That reader appends to a locked list, and callers get copies of it.
 */
#include "testing/nearby_datagrams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/domain/lan_ports.h"
#include "core/services/discovery/nearby_advert.h"

namespace qv::testing {
namespace detail_nearby_datagrams {

// Captured times use this clock, so a test can compare them with its own steady_clock readings.
std::uint64_t capture_now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The steady-clock millisecond of a realtime instant a little in the past,
// given the steady millisecond now.
std::uint64_t steady_ms_of_realtime(const timespec& then, std::uint64_t steady_now_ms) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Seconds and nanoseconds are subtracted apart, and the second part may be negative: from 10.9 s
  // to 12.1 s is 2000 - 800 = 1200 ms.
  const std::int64_t ago_ms = (static_cast<std::int64_t>(now.tv_sec) - then.tv_sec) * 1000 +
                              (static_cast<std::int64_t>(now.tv_nsec) - then.tv_nsec) / 1'000'000;
  // Nothing to take off when the instant falls within the current millisecond, or lies ahead
  // because the realtime clock was set back.
  if (ago_ms <= 0) return steady_now_ms;
  // The values are unsigned, so an age larger than the steady clock's reading gives 0 instead of
  // wrapping round.
  return steady_now_ms > static_cast<std::uint64_t>(ago_ms) ? steady_now_ms - static_cast<std::uint64_t>(ago_ms) : 0;
}

// `text` with its first `from` replaced by `to`.
std::string with_swapped(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // Without a match the text comes back unchanged, so the rows built with this depend on the exact
  // spelling and member order that serialize_nearby_advert writes.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace detail_nearby_datagrams

std::string crafted_nearby_advert(const std::string& device_id, const std::string& control_addr,
                                  const std::optional<std::string>& os) {
  discovery::NearbyAdvert a;
  a.alias = "Crafted";
  a.device_type = "desktop";
  // Every crafted advert has the same fingerprint; the device id is what tells them apart.
  a.fingerprint = std::string(64, '9');
  a.orv = {device_id, "desktop", control_addr, os};
  return discovery::serialize_nearby_advert(a);
}

std::vector<CraftedNearbyDatagram> crafted_nearby_datagrams() {
  using detail_nearby_datagrams::with_swapped;
  const std::string far = "1.2.3.4:9";
  // Repeats one character 64 times as the device id, so each row can be looked up by an id of its
  // own.
  auto valid = [&](char id) { return crafted_nearby_advert(std::string(64, id), far, "linux"); };
  std::string big = valid('3');
  // The spaces go in before the final character, the closing brace, so the text stays valid JSON
  // and only its size is wrong. A 300-byte advert gets 3797 of them. The advert must start out no
  // longer than 4097 bytes, or the unsigned subtraction wraps.
  big.insert(big.size() - 1, std::string(4097 - big.size(), ' '));
  // Rows with three values leave `appears` false and `os` empty: no scanner should report them.
  // The last two set both, and the unknown os is expected back as "null".
  return {
      {"upper-case device id", crafted_nearby_advert(std::string(64, 'D'), far, "linux"), std::string(64, 'D')},
      {"\"nearby\":false", with_swapped(valid('2'), "\"nearby\":true", "\"nearby\":false"), std::string(64, '2')},
      {"4097 bytes", big, std::string(64, '3')},
      {"accountId at the top", with_swapped(valid('4'), "{\"alias\"", "{\"accountId\":\"x\",\"alias\""),
       std::string(64, '4')},
      {"accountId inside orvNearby", with_swapped(valid('5'), "{\"v\":1", "{\"v\":1,\"accountId\":\"x\""),
       std::string(64, '5')},
      {"bytes after the value", valid('6') + " x", std::string(64, '6')},
      {"a far control address", valid('7'), std::string(64, '7'), true, "linux"},
      {"an unknown os", crafted_nearby_advert(std::string(64, '8'), far, "Windows"), std::string(64, '8'), true,
       "null"},
  };
}

bool send_nearby_datagram_from(const std::string& from_ipv4, std::string_view text) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Names the outgoing interface by its address; otherwise the routing table would choose where
  // the multicast leaves.
  in_addr ifa{};
  ::inet_pton(AF_INET, from_ipv4.c_str(), &ifa);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(lan::kDiscoveryPort);
  ::inet_pton(AF_INET, std::string(lan::kMulticastGroup).c_str(), &to.sin_addr);
  // True means that the kernel took the whole datagram, not that anyone heard it.
  const bool sent = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(text.size());
  ::close(fd);
  return sent;
}

bool send_nearby_datagram(const NetnsHost& host, std::string_view text) {
  bool sent = false;
  // The join makes the write to `sent` visible here. It stays false when the namespace could not
  // be entered.
  std::thread([&] {
    NetnsThreadScope in_host(host);
    if (in_host.ok()) sent = send_nearby_datagram_from(host.ipv4, text);
  }).join();
  return sent;
}

::testing::AssertionResult send_crafted_until_seen(const NetnsHost& host, const std::string& end_id,
                                                  const std::function<bool()>& seen) {
  const std::string end_mark =
      crafted_nearby_advert(end_id, host.ipv4 + ":" + std::to_string(lan::kControlPort), "linux");
  for (int round = 0; round < 30; ++round) {
    for (const auto& row : crafted_nearby_datagrams()) {
      if (!send_nearby_datagram(host, row.text)) return ::testing::AssertionFailure() << "could not send " << row.what;
    }
    if (!send_nearby_datagram(host, end_mark)) return ::testing::AssertionFailure() << "could not send the end mark";
    // There is no sleep in this loop, so whatever waiting `seen` does is the only pause between
    // rounds. A scanner may hear the same row several times.
    if (seen()) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the end mark never appeared";
}

std::unique_ptr<NearbyGroupCapture> NearbyGroupCapture::start(const NetnsHost& host, std::string& error) {
  std::unique_ptr<NearbyGroupCapture> c(new NearbyGroupCapture());
  // The socket is made inside the namespace and stays there.
  std::thread([&] {
    NetnsThreadScope in_host(host);
    if (!in_host.ok()) {
      error = in_host.error();
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      return;
    }
    // Both options must be set before bind, so that this socket can share the discovery port with
    // the host's own programs.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // The kernel's arrival time, so that a reader this loop starts late does
    // not stamp a datagram late.
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // The address stays zero, which binds to every local address; the membership below picks the
    // host's interface.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(lan::kDiscoveryPort);
    ip_mreq join{};
    ::inet_pton(AF_INET, std::string(lan::kMulticastGroup).c_str(), &join.imr_multiaddr);
    ::inet_pton(AF_INET, host.ipv4.c_str(), &join.imr_interface);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
      // errno is read before close, which may change it. fd_ stays -1, and that is what makes
      // start return null.
      error = std::string("bind or join: ") + std::strerror(errno);
      ::close(fd);
      return;
    }
    c->fd_ = fd;
  }).join();
  if (c->fd_ < 0) return nullptr;
  // The raw pointer stays valid: the object keeps its heap address when the unique_ptr moves, and
  // its destructor joins this thread before the members go.
  c->reader_ = std::thread([self = c.get()] {
    // Larger than the longest crafted row, 4097 bytes; recvmsg would cut a datagram that did not
    // fit.
    char buf[8192];
    while (!self->stop_.load()) {
      pollfd p{self->fd_, POLLIN, 0};
      // The 50 ms limit bounds how long the reader takes to notice stop_ on a quiet network.
      if (::poll(&p, 1, 50) <= 0) continue;
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(self->fd_, &msg, 0);
      if (n < 0) continue;
      // Used as it is only when no kernel timestamp comes with the datagram; otherwise it is the
      // base for converting that timestamp.
      std::uint64_t at = detail_nearby_datagrams::capture_now_ms();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec arrived{};
        // Copied out because CMSG_DATA need not be aligned for a timespec.
        std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
        at = detail_nearby_datagrams::steady_ms_of_realtime(arrived, at);
      }
      self->heard_.with([&](auto& h) { h.push_back({at, std::string(buf, static_cast<std::size_t>(n))}); });
    }
  });
  return c;
}

NearbyGroupCapture::~NearbyGroupCapture() {
  // The order matters: the reader must have ended before the descriptor is closed, or it could
  // poll a number already given to another file.
  stop_.store(true);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<NearbyGroupCapture::Heard> NearbyGroupCapture::heard() const {
  return heard_.with([](const auto& h) { return h; });
}

std::vector<NearbyGroupCapture::Heard> NearbyGroupCapture::heard_with(std::string_view needle) const {
  std::vector<Heard> out;
  // The loop runs over a copy, so moving entries out leaves the recorded list whole for later
  // calls.
  for (auto& h : heard()) {
    if (h.text.find(needle) != std::string::npos) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace qv::testing
