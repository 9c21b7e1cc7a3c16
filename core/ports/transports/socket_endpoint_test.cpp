#include "core/ports/transports/socket_endpoint.h"

#include <gtest/gtest.h>

namespace qv::ports {
namespace detail_socket_endpoint_test {

TEST(SameIpHost, ComparesFamilyAndAddressBytesNeverPorts) {
  struct Case {
    SocketAddr a, b;
    bool same;
  };
  const Case cases[] = {
      {{"127.0.0.1", 53317}, {"127.0.0.1", 40001}, true},
      {{"192.168.1.20", 1}, {"192.168.1.21", 1}, false},
      {{"::1", 5}, {"0:0:0:0:0:0:0:1", 6}, true},
      // A mapped IPv4 address is another family: the socket layer never
      // hands one where the other was recorded.
      {{"::ffff:127.0.0.1", 5}, {"127.0.0.1", 5}, false},
      {{"not-an-ip", 5}, {"not-an-ip", 5}, false},
      {{"", 0}, {"", 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_ip_host(c.a, c.b), c.same) << c.a.to_string() << " vs " << c.b.to_string();
    EXPECT_EQ(same_ip_host(c.b, c.a), c.same) << c.b.to_string() << " vs " << c.a.to_string();
  }
}

}  // namespace detail_socket_endpoint_test
}  // namespace qv::ports
