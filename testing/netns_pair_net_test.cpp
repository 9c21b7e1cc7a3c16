/*
 * Checks the two-host fixture with real UDP datagrams: what host b sends must reach a socket in
 * host a, stop while a carrier is cut and flow again once it is healed. One helper opens a bound
 * socket inside a host and hands it to a caller outside; another sends a single datagram to such a
 * socket and tells whether it came. Where the fixture cannot be created, as without root, the
 * delivery tests skip.
 */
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
  // The scope ends at return, but the socket stays in the namespace it was opened in, so the
  // caller can receive on it from outside.
  qv::testing::NetnsThreadScope in(host);
  if (!in.ok()) return -1;
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  // Leaves the port at 0, so the kernel picks a free one; getsockname below writes it into
  // `bound`, which the sender then uses as destination.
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
  for (const char* link : {"veth0", "qvlan0"}) {
    SCOPED_TRACE(link);
    qv::testing::NetnsPairOptions opts;
    opts.link_name = link;
    auto pair = qv::testing::NetnsPair::create(opts);
    if (!pair) GTEST_SKIP() << pair.error();
    const auto& a = (*pair)->a();
    const auto& b = (*pair)->b();
    EXPECT_EQ(a.ifname, link);
    EXPECT_TRUE(qv::testing::NetnsPair::run_in(b, {"ip", "link", "show", "dev", link}).exited_ok());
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
    // The port is 0, so a port in use cannot be the reason the bind fails.
    EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&none), sizeof *s), 0);
    close(fd);
  }
}

TEST(NetnsPair, RefusesALinkNameTheKernelCannotTake) {
  // One name below the limit of 1 to 15 bytes and one above it, with 16.
  for (const char* link : {"", "sixteen-bytes-xx"}) {
    qv::testing::NetnsPairOptions opts;
    opts.link_name = link;
    auto pair = qv::testing::NetnsPair::create(opts);
    ASSERT_FALSE(pair);
    // `create` looks for root before it looks at the name, so without root there is no name error
    // to compare.
    if (pair.error() == "network namespaces need root") continue;
    EXPECT_TRUE(pair.error().starts_with("link name must hold 1 to 15 bytes")) << pair.error();
  }
}

// Whether a datagram from host b to host a's `addr` arrives within `wait_ms`.
bool datagram_arrives(const qv::testing::NetnsHost& a, const qv::testing::NetnsHost& b, const std::string& addr,
                      int wait_ms) {
  sockaddr_storage at{};
  // Fails at once when host a no longer holds `addr`, as during a lost-carrier cut; that counts as
  // not arriving.
  const int rx = udp_socket_bound_in(a, AF_INET, addr, at);
  if (rx < 0) return false;
  // Replaces the helper's 5 seconds. The microseconds must stay below a million, hence the split:
  // 300 gives {0, 300000} and 5000 gives {5, 0}.
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  {
    qv::testing::NetnsThreadScope in(b);
    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    (void)sendto(tx, "hi", 2, 0, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in));
    close(tx);
  }
  char buf[8] = {};
  const bool got = recv(rx, buf, sizeof buf, 0) == 2;
  close(rx);
  return got;
}

TEST(NetnsPair, ACutOfOneCarrierLeavesTheOtherAndHeals) {
  using qv::testing::NetnsCarrier;
  using qv::testing::NetnsCut;
  qv::testing::NetnsPairOptions opts;
  opts.second_carrier = true;
  opts.carrier_b_default_route = true;
  auto pair = qv::testing::NetnsPair::create(opts);
  if (!pair) GTEST_SKIP() << pair.error();
  const auto& a = (*pair)->a();
  const auto& b = (*pair)->b();
  EXPECT_EQ(a.carrier_b_ipv4, "10.78.0.1");
  // The device a host's traffic beyond the subnets leaves by.
  const auto default_dev = [](const qv::testing::NetnsHost& h) {
    const auto r = qv::testing::NetnsPair::run_in(h, {"ip", "-4", "route", "get", "192.0.2.1"});
    const auto at = r.out.find(" dev ");
    // Takes the word after the five characters " dev ": in "x dev veth0 src", `at` is 1, the name
    // starts at 6 and the next space is at 11, so its length is 11 - 1 - 5 = 5.
    return at == std::string::npos ? std::string() : r.out.substr(at + 5, r.out.find(' ', at + 5) - at - 5);
  };
  // Per cut: whether host b's default route leaves by carrier B during it.
  const std::vector<std::pair<NetnsCut, bool>> cuts = {
      {NetnsCut::LinkDown, false}, {NetnsCut::DropPackets, false}, {NetnsCut::CarrierLost, true}};
  for (const auto& [how, b_moves] : cuts) {
    SCOPED_TRACE(static_cast<int>(how));
    // Each round needs a whole pair to start from, so these checks also cover the previous round's
    // heal.
    EXPECT_TRUE(datagram_arrives(a, b, a.ipv4, 5'000));
    EXPECT_TRUE(datagram_arrives(a, b, a.carrier_b_ipv4, 5'000));
    EXPECT_EQ(default_dev(a), "veth0");
    EXPECT_EQ(default_dev(b), "veth0");
    auto cut = (*pair)->cut(NetnsCarrier::A, how);
    ASSERT_TRUE(cut) << cut.error();
    // Nothing crosses carrier A now (a short look: a datagram that arrives
    // at all arrives at once on a veth).
    EXPECT_FALSE(datagram_arrives(a, b, a.ipv4, 300));
    EXPECT_TRUE(datagram_arrives(a, b, a.carrier_b_ipv4, 5'000));
    // A link-down cut acts in host a only, so b keeps its route by veth0 though nothing gets
    // through. A lost carrier takes b's own link down too, which leaves the default route with
    // metric 100.
    EXPECT_EQ(default_dev(b), b_moves ? "veth1" : "veth0");
    // Dropped packets leave the routing table alone, so a's default route does not move in that
    // case.
    if (how != NetnsCut::DropPackets) EXPECT_EQ(default_dev(a), "veth1");
    auto healed = (*pair)->heal(NetnsCarrier::A, how);
    ASSERT_TRUE(healed) << healed.error();
    EXPECT_TRUE(datagram_arrives(a, b, a.ipv4, 5'000));
  }
  // No further round follows to check the routes after the last heal.
  EXPECT_EQ(default_dev(a), "veth0");
  EXPECT_EQ(default_dev(b), "veth0");
}

}  // namespace
