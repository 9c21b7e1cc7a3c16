/*
 * Runs one table of literal addresses through classify_ip_scope, so a changed range shows up as
 * the exact address that moved.
 */
#include "core/platform/net_bind/ip_scope.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace qv::platform {
namespace {

TEST(ClassifyIpScope, Table) {
  struct Case {
    const char* addr;
    IpScope want;
  };
  const Case cases[] = {
      // IPv4
      {"127.0.0.1", IpScope::Loopback},
      {"127.255.255.254", IpScope::Loopback},
      {"169.254.0.1", IpScope::LinkLocal},
      {"169.253.255.255", IpScope::Other},
      {"169.255.0.1", IpScope::Other},
      {"100.63.255.255", IpScope::Other},
      {"100.64.0.1", IpScope::Shared},
      {"100.127.255.255", IpScope::Shared},
      {"100.128.0.0", IpScope::Other},
      {"192.0.0.0", IpScope::Shared},
      {"192.0.0.7", IpScope::Shared},
      {"192.0.0.8", IpScope::Other},
      {"192.0.1.1", IpScope::Other},
      {"10.0.0.1", IpScope::Private},
      {"10.255.255.255", IpScope::Private},
      {"172.15.0.1", IpScope::Other},
      {"172.16.0.0", IpScope::Private},
      {"172.31.255.255", IpScope::Private},
      {"172.32.0.0", IpScope::Other},
      {"192.168.1.1", IpScope::Private},
      {"192.169.0.1", IpScope::Other},
      {"8.8.8.8", IpScope::Other},
      {"0.0.0.0", IpScope::Other},
      // IPv6
      {"::1", IpScope::Loopback},
      {"::", IpScope::Other},
      {"fe80::1", IpScope::LinkLocal},
      {"febf::1", IpScope::LinkLocal},
      {"fec0::1", IpScope::Other},
      {"fe7f::1", IpScope::Other},
      {"fc00::1", IpScope::UniqueLocal},
      {"fd12::1", IpScope::UniqueLocal},
      {"fe00::1", IpScope::Other},
      {"fbff::1", IpScope::Other},
      {"2001:db8::1", IpScope::Other},
      // Mapped and compatible forms are not looked through.
      {"::ffff:10.0.0.1", IpScope::Other},
      {"::ffff:127.0.0.1", IpScope::Other},
      {"::ffff:169.254.1.1", IpScope::Other},
      {"::127.0.0.1", IpScope::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // This make_address overload throws on text it cannot parse, so a mistyped row fails the test
    // instead of being classified.
    EXPECT_EQ(classify_ip_scope(boost::asio::ip::make_address(c.addr)), c.want);
  }
}

}  // namespace
}  // namespace qv::platform
