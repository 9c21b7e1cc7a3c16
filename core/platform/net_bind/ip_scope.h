// The scope of an IP address, used to order and filter candidate addresses.
#pragma once

#include <cstdint>

namespace boost::asio::ip {
class address;
}  // namespace boost::asio::ip

namespace qv::platform {

enum class IpScope : std::uint8_t {
  Loopback = 0,     // 127.0.0.0/8, ::1
  LinkLocal = 1,    // 169.254.0.0/16, fe80::/10
  UniqueLocal = 2,  // fc00::/7
  Shared = 3,       // 100.64.0.0/10, 192.0.0.0/29
  Private = 4,      // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
  Other = 5,        // everything else, IPv4-mapped IPv6 addresses included
};

IpScope classify_ip_scope(const boost::asio::ip::address& addr);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; any
// other address as it is.
boost::asio::ip::address unmapped_ip(const boost::asio::ip::address& addr);

}  // namespace qv::platform
