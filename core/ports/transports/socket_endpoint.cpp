/*
 * Converts between Asio endpoints and the ports' text form by printing or parsing the address; a
 * failed parse becomes an empty optional.
 */
#include "core/ports/transports/socket_endpoint.h"

namespace qv::ports {

SocketAddr socket_addr_of(const SocketEndpoint& ep) { return SocketAddr{ep.address().to_string(), ep.port()}; }

std::optional<SocketAddr> socket_addr_of(const std::optional<SocketEndpoint>& ep) {
  if (!ep) return std::nullopt;
  return socket_addr_of(*ep);
}

std::optional<SocketEndpoint> socket_endpoint_of(const SocketAddr& addr) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(addr.ip, ec);
  if (ec) return std::nullopt;
  return SocketEndpoint(ip, addr.port);
}

// Comparing parsed addresses makes "::1" equal "0:0:0:0:0:0:0:1"; testing x and y first keeps two
// unparsable texts from matching.
bool same_ip_host(const SocketAddr& a, const SocketAddr& b) {
  auto x = socket_endpoint_of(a);
  auto y = socket_endpoint_of(b);
  return x && y && x->address() == y->address();
}

}  // namespace qv::ports
