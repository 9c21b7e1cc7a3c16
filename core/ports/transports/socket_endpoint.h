// The socket layer's own endpoint type and its conversions to and from the
// ports' SocketAddr, for the code that dials, binds and accepts.
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "core/ports/transports/socket_addr.h"

namespace qv::ports {

using SocketEndpoint = boost::asio::ip::tcp::endpoint;

SocketAddr socket_addr_of(const SocketEndpoint& ep);
std::optional<SocketAddr> socket_addr_of(const std::optional<SocketEndpoint>& ep);
// None when the address text is not an IP address.
std::optional<SocketEndpoint> socket_endpoint_of(const SocketAddr& addr);
// Both name the same host: the same family and address bytes, ports aside.
// False when either is not an IP address.
bool same_ip_host(const SocketAddr& a, const SocketAddr& b);

}  // namespace qv::ports
