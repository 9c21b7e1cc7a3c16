// The discovery socket on loopback: multicast and unicast delivery, receive
// deadlines, restarts and the join rules. Multicast leaves only through lo
// (the interface source answers 127.0.0.1), never a real network.
#include "core/wires/lan_discovery/discovery_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/udp_port_blocker.h"

namespace qv::lan {
namespace {


std::uint16_t fresh_port() { return ::qv::testing::free_udp_port(); }

InterfaceSource loopback_source() {
  return [] { return parse_ipv4("127.0.0.1"); };
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The object talks to itself: multicast loops back to the sending host by default, and the unicast
// targets the port the main socket is bound to.
TEST(DiscoverySocketNet, MulticastAndUnicastReachTheSocket) {
  const auto port = fresh_port();
  auto s = lan_discovery_socket(port, loopback_source(), true);
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_TRUE((*s)->send_multicast(bytes_of("group")));
  auto got = (*s)->recv(1000);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(text_of((*got)->bytes), "group");

  // Unicast leaves from the send socket, bound to the interface address.
  ASSERT_NE((*s)->send_socket_port(), 0);
  ASSERT_TRUE((*s)->send_unicast(bytes_of("direct"), "127.0.0.1"));
  got = (*s)->recv(1000);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(text_of((*got)->bytes), "direct");
  EXPECT_EQ((*got)->source.ip, "127.0.0.1");
  // Proves which socket sent it: the main socket would have shown the service port instead.
  EXPECT_EQ((*got)->source.port, (*s)->send_socket_port());
}

// An interface source that answers none leaves the send slot empty, so the datagram must carry the
// service port as its source.
TEST(DiscoverySocketNet, UnicastFallsBackToTheMainSocketWithoutAnInterface) {
  const auto port = fresh_port();
  auto s = lan_discovery_socket(port, [] { return std::optional<Ipv4Bytes>{}; }, true);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ((*s)->send_socket_port(), 0);
  ASSERT_TRUE((*s)->send_unicast(bytes_of("main"), "127.0.0.1"));
  auto got = (*s)->recv(1000);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->source.port, port);
}

// A timeout of 0 covers the pure poll, while 1 and 20 also go through the timed wait. A quiet
// deadline is a success holding no datagram, not an error.
TEST(DiscoverySocketNet, RecvAnswersNoneAtTheDeadline) {
  auto s = lan_discovery_socket(fresh_port(), loopback_source(), true);
  ASSERT_TRUE(s);
  for (std::uint64_t timeout : {0u, 1u, 20u}) {
    SCOPED_TRACE(timeout);
    auto got = (*s)->recv(timeout);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_FALSE(got->has_value());
  }
}

// The second bind succeeds only because both sockets set the reuse options before binding.
TEST(DiscoverySocketNet, TwoSocketsShareOnePort) {
  const auto port = fresh_port();
  auto a = lan_discovery_socket(port, loopback_source(), true);
  auto b = lan_discovery_socket(port, loopback_source(), true);
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;
  // A multicast datagram reaches every member socket.
  ASSERT_TRUE((*a)->send_multicast(bytes_of("both")));
  // The sender is checked as well, since it is a member of the group and gets its own copy.
  for (auto* s : {&*a, &*b}) {
    auto got = (*s)->recv(1000);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(text_of((*got)->bytes), "both");
  }
}

// The calls after restart() use the same shared pointer, so they fail if the new descriptors are
// not placed in the existing object.
TEST(DiscoverySocketNet, RestartKeepsTheHandleWorking) {
  const auto port = fresh_port();
  auto s = lan_discovery_socket(port, loopback_source(), true);
  ASSERT_TRUE(s);
  auto r = (*s)->restart();
  ASSERT_EQ(r.outcome, RestartOutcome::Recreated);
  ASSERT_TRUE((*s)->send_unicast(bytes_of("after"), "127.0.0.1"));
  auto got = (*s)->recv(1000);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(text_of((*got)->bytes), "after");
}

TEST(DiscoverySocketNet, AFailedRestartLeavesEveryOperationRefused) {
  const auto port = fresh_port();
  // Counts calls to the source: 0 is the creation, 1 the first restart, 2 the restart after the
  // blocker is gone.
  std::atomic<int> asks{0};
  int blocker = -1;
  // The source is asked after the old socket is closed: the second ask takes
  // the port without the reuse options, so the rebind fails.
  auto source = [&]() -> std::optional<Ipv4Bytes> {
    // fetch_add returns the value before the increment, so the comparison with 1 matches the
    // second call.
    if (asks.fetch_add(1) == 1) blocker = qv::testing::bind_udp_port_blocker(port);
    // Answering none also keeps the send slot empty. With a send socket, the unicast below would
    // go out through it instead of being refused.
    return std::nullopt;
  };
  // Declared after the variables that the source captures by reference, so it is destroyed before
  // them.
  auto s = lan_discovery_socket(port, source, true);
  ASSERT_TRUE(s);
  auto r = (*s)->restart();
  ASSERT_GE(blocker, 0);
  EXPECT_EQ(r.outcome, RestartOutcome::Failed);
  ASSERT_TRUE(r.error);
  // rfind with position 0 tests for a prefix; the rest of the text is the system's wording and is
  // not fixed.
  EXPECT_EQ(r.error->text.rfind(fmt::format("bind udp {}: ", port), 0), 0u) << r.error->text;

  const std::string refused = "discovery socket is being re-created";
  auto m = (*s)->send_multicast(bytes_of("x"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, refused);
  auto u = (*s)->send_unicast(bytes_of("x"), "127.0.0.1");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text, refused);
  auto v = (*s)->recv(10);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, refused);
  EXPECT_EQ(v.error().kind, ErrorKind::Transport);

  ::close(blocker);
  // With the port free again, the third call to the source takes no blocker and the same object
  // recovers.
  EXPECT_EQ((*s)->restart().outcome, RestartOutcome::Recreated);
  // Only the absence of an error matters; no datagram is expected within the millisecond.
  EXPECT_TRUE((*s)->recv(1));
}

TEST(DiscoverySocketNet, RefusedJoinIsToleratedOnlyWhereTheServiceSaysSo) {
  // 192.0.2.123 is on no interface of this machine: the join is refused.
  auto foreign = [] { return parse_ipv4("192.0.2.123"); };
  {
    // Must exist before the socket is opened, because the warning is logged during the open.
    qv::testing::LogCapture logs;
    const auto port = fresh_port();
    auto s = lan_discovery_socket(port, foreign, true);
    ASSERT_TRUE(s) << s.error().text;
    std::size_t warned = 0;
    for (const auto& e : logs.events()) {
      if (e.message.rfind(fmt::format("multicast join refused on 192.0.2.123 (port {}): ", port), 0) == 0) {
        EXPECT_NE(e.message.find("UNICAST-ONLY receive"), std::string::npos);
        EXPECT_EQ(e.target, "qv::wire::lan");
        ++warned;
      }
    }
    // A refused send interface logs its own warning with a different beginning, so it does not add
    // to this count.
    EXPECT_EQ(warned, 1u);
    // Unicast still arrives on the kept socket.
    ASSERT_TRUE((*s)->send_unicast(bytes_of("uni"), "127.0.0.1"));
    // The send socket cannot bind to the foreign address either, so this datagram was both sent
    // and received by the main socket.
    auto got = (*s)->recv(1000);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(text_of((*got)->bytes), "uni");
  }
  struct Case {
    InterfaceSource source;
    std::string shown;
  };
  for (const auto& c : {Case{foreign, "192.0.2.123"}}) {
    // The same refused address with tolerant_join off: the open fails and the join error reaches
    // the caller.
    auto s = lan_discovery_socket(fresh_port(), c.source, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::Transport);
    EXPECT_EQ(s.error().text.rfind(fmt::format("join multicast group on {}: ", c.shown), 0), 0u) << s.error().text;
  }
}

}  // namespace
}  // namespace qv::lan
