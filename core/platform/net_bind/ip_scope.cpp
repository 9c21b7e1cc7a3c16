/*
 * Sorts an address into a scope by comparing its leading bytes with fixed ranges, one function per
 * IP version. Mapped IPv6 addresses stay Other unless the caller passes them through unmapped_ip
 * first.
 */
#include "core/platform/net_bind/ip_scope.h"

#include <boost/asio/ip/address.hpp>

namespace qv::platform {
namespace {

IpScope classify_v4(const boost::asio::ip::address_v4::bytes_type& o) {
  if (o[0] == 127) return IpScope::Loopback;
  if (o[0] == 169 && o[1] == 254) return IpScope::LinkLocal;
  // A /10 prefix fixes the top two bits of the second octet at 01, hence 64 to 127.
  if (o[0] == 100 && o[1] >= 64 && o[1] <= 127) return IpScope::Shared;
  if (o[0] == 192 && o[1] == 0 && o[2] == 0 && o[3] <= 7) return IpScope::Shared;
  if (o[0] == 10) return IpScope::Private;
  if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return IpScope::Private;
  if (o[0] == 192 && o[1] == 168) return IpScope::Private;
  return IpScope::Other;
}

IpScope classify_v6(const boost::asio::ip::address_v6& a) {
  if (a.is_loopback()) return IpScope::Loopback;
  const auto b = a.to_bytes();
  // The mask keeps the top two bits: 0xbf gives 0x80 and matches, 0xc0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return IpScope::LinkLocal;
  // Ignoring the lowest bit accepts both 0xfc and 0xfd.
  if ((b[0] & 0xfe) == 0xfc) return IpScope::UniqueLocal;
  // IPv4-mapped addresses are deliberately not looked through.
  return IpScope::Other;
}

}  // namespace

IpScope classify_ip_scope(const boost::asio::ip::address& addr) {
  return addr.is_v4() ? classify_v4(addr.to_v4().to_bytes()) : classify_v6(addr.to_v6());
}

boost::asio::ip::address unmapped_ip(const boost::asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

}  // namespace qv::platform
