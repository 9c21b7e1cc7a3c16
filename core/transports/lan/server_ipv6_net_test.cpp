// The IPv6 companion listener: loopback and link-local peers only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "core/transports/lan/server_net_test_support_internal.h"
#include "testing/netns_pair.h"

namespace qv::lan {
namespace detail_server_ipv6_net_test {

using std::chrono::milliseconds;
using qv::testing::eventually;

TEST(DataServerNet, Ipv6CompanionServesLoopback) {
  qv::testing::TempDir dir;
  auto id = identity::generate_self_signed_cert();
  auto s = start_dataplane_server("0.0.0.0", 0, id.cert_der, id.key_der.clone(), crypto::ByteArray<32>{},
                                  {.temp_root = dir.path()});
  ASSERT_TRUE(s) << s.error().text;
  // The companion opens just after the start reports.
  std::unique_ptr<qv::testing::TlsTestConn> c;
  if (!eventually([&] { return (c = qv::testing::TlsTestConn::open("::1", s->bound.port)) != nullptr; })) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_TRUE(c->send_request("GET", "/api/localsend/v2/info", ""));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

// Connects a plain TCP socket and tells whether the server closed it without
// sending a byte; nullopt when the connect itself failed.
std::optional<bool> sn_closed_silently_v6(const std::string& ip, std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c = 0;
  const auto n = ::recv(fd, &c, 1, 0);
  ::close(fd);
  return n == 0;
}

TEST(DataServerNet, Ipv6CompanionServesLoopbackAndLinkLocalOnly) {
  auto pair = qv::testing::NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  const auto& a = (*pair)->a();
  const auto& b = (*pair)->b();
  qv::testing::TempDir dir;
  auto id = identity::generate_self_signed_cert();
  Result<DataServerStart> s = fail(ErrorKind::Internal, "not started");
  {
    // The server's threads and sockets live in host a.
    qv::testing::NetnsThreadScope in_a(a);
    ASSERT_TRUE(in_a.ok()) << in_a.error();
    s = start_dataplane_server("0.0.0.0", 0, id.cert_der, id.key_der.clone(), crypto::ByteArray<32>{},
                               {.temp_root = dir.path()});
  }
  ASSERT_TRUE(s) << s.error().text;
  const auto port = s->bound.port;
  auto info_ok = [&](const std::string& ip) {
    // The companion opens just after the start reports.
    std::unique_ptr<qv::testing::TlsTestConn> c;
    eventually([&] { return (c = qv::testing::TlsTestConn::open(ip, port, milliseconds(3000))) != nullptr; });
    if (!c || !c->send_request("GET", "/api/localsend/v2/info", "")) return false;
    auto r = c->read_reply();
    return r && r->status == 403;
  };
  {
    qv::testing::NetnsThreadScope in_a(a);
    EXPECT_TRUE(info_ok("::1"));
  }
  qv::testing::NetnsThreadScope in_b(b);
  ASSERT_TRUE(in_b.ok()) << in_b.error();
  const auto ll = a.ipv6_link_local();
  if (!ll.empty()) EXPECT_TRUE(info_ok(ll + "%" + b.ifname)) << ll;
  EXPECT_TRUE(info_ok(a.ipv4));
  // A unique-local peer is closed at accept without a byte.
  EXPECT_EQ(sn_closed_silently_v6(a.ipv6_ula, port), std::optional<bool>(true));
}

}  // namespace detail_server_ipv6_net_test
}  // namespace qv::lan
