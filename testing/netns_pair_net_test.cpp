#include "testing/netns_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A datagram from host b reaches a socket host a opened at its own address:
// both namespaces, the veth, the addresses and the thread scope work.
int udp_socket_bound_in(const qv::testing::NetnsHost& host, int family, const std::string& addr, sockaddr_storage& bound) {
  qv::testing::NetnsThreadScope in(host);
  if (!in.ok()) return -1;
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  bound = {};
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&bound);
    s->sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &s->sin_addr);
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&bound);
    s->sin6_family = AF_INET6;
    inet_pton(AF_INET6, addr.c_str(), &s->sin6_addr);
    len = sizeof *s;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&bound), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(NetnsPair, CarriesIpv4AndIpv6BetweenTheHosts) {
  auto pair = qv::testing::NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  const auto& a = (*pair)->a();
  const auto& b = (*pair)->b();
  EXPECT_TRUE((*pair)->b().ipv6_link_local().starts_with("fe80:"));

  for (const auto& [family, addr] : {std::pair{AF_INET, a.ipv4}, std::pair{AF_INET6, a.ipv6_ula}}) {
    sockaddr_storage at{};
    const int rx = udp_socket_bound_in(a, family, addr, at);
    ASSERT_GE(rx, 0) << addr;
    {
      qv::testing::NetnsThreadScope in(b);
      ASSERT_TRUE(in.ok()) << in.error();
      const int tx = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      ASSERT_EQ(sendto(tx, "hi", 2, 0, reinterpret_cast<sockaddr*>(&at), len), 2) << addr;
      close(tx);
    }
    char buf[8] = {};
    EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 2) << addr;
    EXPECT_EQ(std::string(buf, 2), "hi");
    close(rx);
  }
  // The root namespace does not see the hosts' addresses.
  sockaddr_storage none{};
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto* s = reinterpret_cast<sockaddr_in*>(&none);
  s->sin_family = AF_INET;
  inet_pton(AF_INET, a.ipv4.c_str(), &s->sin_addr);
  EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&none), sizeof *s), 0);
  close(fd);
}

}  // namespace
