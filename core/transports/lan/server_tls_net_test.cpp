// The TLS the data server speaks, and a handshake that never comes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "core/transports/lan/server_net_test_support_internal.h"

namespace qv::lan {
namespace detail_server_tls_net_test {

using server_net_test::SnServer;
using server_net_test::sn_distinct_bounds;
using server_net_test::sn_ms;

// Runs `openssl s_client` against the server; empty when openssl is missing.
std::string sn_s_client(std::uint16_t port, const std::string& args) {
  const std::string cmd =
      fmt::format("echo | timeout 5 openssl s_client -connect 127.0.0.1:{} {} 2>&1", port, args);
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(DataServerNet, TlsVersionsNoClientCertNoResumption) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  SnServer srv;
  EXPECT_NE(sn_s_client(srv.port(), "-tls1_3").find("New, TLSv1.3"), std::string::npos);
  EXPECT_NE(sn_s_client(srv.port(), "-tls1_2").find("New, TLSv1.2"), std::string::npos);
  auto old = sn_s_client(srv.port(), "-tls1_1");
  EXPECT_EQ(old.find("New, TLSv1.1"), std::string::npos) << old;
  auto re = sn_s_client(srv.port(), "-reconnect");
  EXPECT_EQ(re.find("Reused,"), std::string::npos) << re;
  EXPECT_EQ(re.find("Acceptable client certificate CA names"), std::string::npos);
  EXPECT_EQ(re.find("TLS session ticket:"), std::string::npos);
}

TEST(DataServerNet, SilentTlsHandshakeIsDropped) {
  const DataPlaneBounds b = sn_distinct_bounds();
  SnServer srv(b);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{30, 0};  // a guard against a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(srv.clock.wait_for_sleeper(srv.clock.mono_ms() + sn_ms(b.tls_handshake)));
  srv.clock.advance(sn_ms(b.tls_handshake));
  char c = 0;
  const ssize_t got = ::recv(fd, &c, 1, 0);
  const int err = errno;
  // Closed with nothing sent: an orderly end, or a reset when the close
  // races the kernel's handling of the unread connection.
  EXPECT_TRUE(got == 0 || (got < 0 && err == ECONNRESET)) << "recv " << got << ": " << std::strerror(err);
  ::close(fd);
}

}  // namespace detail_server_tls_net_test
}  // namespace qv::lan
