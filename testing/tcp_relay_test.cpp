#include "testing/tcp_relay.h"

#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace qv::testing {
namespace detail_tcp_relay_test {

// A loopback server that answers each connection with a one-byte tag, then
// echoes what it reads until the client ends.
class TaggedEcho {
 public:
  explicit TaggedEcho(char tag) : tag_(tag) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ::send(c, &tag_, 1, MSG_NOSIGNAL);
      char buf[8192];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~TaggedEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  char tag_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Where two byte strings first differ, or "equal", in a short text.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "equal";
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
         std::to_string(at);
}

// Sends `payload` through the relay; what came back (the tag first).
std::string round_trip(std::uint16_t port, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "connect failed";
  std::string back;
  std::thread writer([&] {
    ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  });
  char buf[8192];
  for (ssize_t n; back.size() < payload.size() + 1 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    back.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(fd);
  return back;
}

TEST(TcpRelay, ForwardsBothWaysAndFlipsOneBitWhereAsked) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> flip_at;
  };
  const Case cases[] = {{"unchanged", std::nullopt}, {"first byte", 0}, {"a byte past the first reads", 300'000}};
  std::string payload(400'000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaggedEcho server('s');
    auto relay = TcpRelay::start({"127.0.0.1", server.port()});
    ASSERT_TRUE(relay) << relay.error();
    (*relay)->flip_client_bit_at(c.flip_at);
    std::string want = "s" + payload;
    if (c.flip_at) want[*c.flip_at + 1] ^= 0x01;
    EXPECT_EQ(first_difference(round_trip((*relay)->port(), payload), want), "equal");
    EXPECT_EQ((*relay)->bits_flipped(), c.flip_at ? 1u : 0u);
  }
}

TEST(TcpRelay, SendsLaterConnectionsToTheNewTarget) {
  TaggedEcho first('1'), second('2');
  auto relay = TcpRelay::start({"127.0.0.1", first.port()});
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_FALSE((*relay)->first_client_byte_at());
  EXPECT_EQ(round_trip((*relay)->port(), "a"), "1a");
  EXPECT_TRUE((*relay)->first_client_byte_at());
  (*relay)->redirect({"127.0.0.1", second.port()});
  EXPECT_EQ(round_trip((*relay)->port(), "b"), "2b");
  EXPECT_EQ((*relay)->connections(), 2u);
}

TEST(TcpRelay, DropsBytesWhileToldAndResetsTheConnectionsOpenThen) {
  TaggedEcho echo('1'), later('2');
  auto relay = TcpRelay::start({"127.0.0.1", echo.port()});
  ASSERT_TRUE(relay) << relay.error();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((*relay)->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const auto read_exactly = [&](std::size_t n) {
    std::string got;
    char buf[64];
    while (got.size() < n) {
      const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  };
  ::send(fd, "a", 1, MSG_NOSIGNAL);
  EXPECT_EQ(read_exactly(2), "1a");
  (*relay)->drop_bytes(true);
  ::send(fd, "bb", 2, MSG_NOSIGNAL);
  ASSERT_TRUE(eventually([&] { return (*relay)->bytes_dropped() == 2; }));
  (*relay)->drop_bytes(false);
  ::send(fd, "c", 1, MSG_NOSIGNAL);
  EXPECT_EQ(read_exactly(1), "c");  // "bb" never arrived

  (*relay)->reset_connections();
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);
  (*relay)->redirect({"127.0.0.1", later.port()});
  EXPECT_EQ(round_trip((*relay)->port(), "d"), "2d");  // a new connection is relayed
}

}  // namespace detail_tcp_relay_test
}  // namespace qv::testing

namespace qv::testing {
namespace detail_tcp_relay_test {

int dial_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A carrier cut at a byte mark: nothing past the mark reaches the server,
// and the cut lasts (a reset carrier resets the next connection too; a
// black hole swallows what follows).
TEST(TcpRelay, CutsItsCarrierOnceTheClientsSentTheMark) {
  for (RelayCut how : {RelayCut::Reset, RelayCut::DropBytes}) {
    SCOPED_TRACE(how == RelayCut::Reset ? "reset" : "drop");
    TaggedEcho echo('e');
    auto relay = TcpRelay::start({"127.0.0.1", echo.port()});
    ASSERT_TRUE(relay) << relay.error();
    std::atomic<int> told{0};
    (*relay)->cut_at_client_bytes(4, how, [&] { told.fetch_add(1); });
    const int fd = dial_loopback((*relay)->port());
    ASSERT_GE(fd, 0);
    ::send(fd, "ab", 2, MSG_NOSIGNAL);
    std::string got;
    char buf[16];
    while (got.size() < 3) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "eab");
    EXPECT_FALSE((*relay)->is_cut());
    ::send(fd, "cdef", 4, MSG_NOSIGNAL);
    // The relay marks itself cut before it calls the listener, on its own thread.
    ASSERT_TRUE(eventually([&] { return (*relay)->is_cut() && told.load() > 0; }));
    EXPECT_EQ(told.load(), 1);
    if (how == RelayCut::Reset) {
      EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), -1);
      EXPECT_EQ(errno, ECONNRESET);
      const int again = dial_loopback((*relay)->port());
      ASSERT_GE(again, 0);
      EXPECT_EQ(::recv(again, buf, sizeof buf, 0), -1);
      EXPECT_EQ(errno, ECONNRESET);
      ::close(again);
    } else {
      ASSERT_TRUE(eventually([&] { return (*relay)->bytes_dropped() == 4; }));
      ::send(fd, "g", 1, MSG_NOSIGNAL);  // no longer read
      EXPECT_EQ(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing came back
      EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ((*relay)->client_bytes(), 6u);
    ::close(fd);
  }
}

}  // namespace detail_tcp_relay_test
}  // namespace qv::testing
