// The enrollment discovery socket on loopback: the session's multicast
// interface decides where the group is joined, and a refused join fails.
#include <gtest/gtest.h>

#include "core/session/session_facade.h"
#include "core/session/session_test_env_internal.h"
#include "testing/udp_port_blocker.h"

namespace qv::session::detail_session_facade_net_test {

using qv::session::testing::SessionEnv;

TEST(SessionFacadeNet, EnrollDiscoverySocketNeedsTheMulticastJoin) {
  struct Case {
    const char* name;
    const char* interface_ip;
    bool opens;
  };
  const Case cases[] = {
      {"loopback joins", "127.0.0.1", true},
      // 192.0.2.123 is on no interface of this machine: the join is refused.
      {"a refused join fails the open", "192.0.2.123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEnv env;
    const std::string ip = c.interface_ip;
    env.multicast_interface = [ip] { return lan::parse_ipv4(ip); };
    auto core = env.open();
    ASSERT_TRUE(core);
    const auto port = ::qv::testing::free_udp_port();
    auto s = open_enroll_discovery_socket(*core, port);
    ASSERT_EQ(s.has_value(), c.opens);
    if (c.opens) {
      EXPECT_EQ((*s)->port(), port);
      // The group reaches it: it is not a unicast-only socket.
      ASSERT_TRUE((*s)->send_multicast({'h', 'i'}));
      auto got = (*s)->recv(1000);
      ASSERT_TRUE(got && got->has_value());
    } else {
      EXPECT_EQ(s.error().kind, ErrorKind::Transport);
      EXPECT_EQ(s.error().text.rfind("join multicast group on 192.0.2.123: ", 0), 0u) << s.error().text;
    }
  }
}

}  // namespace qv::session::detail_session_facade_net_test
