// SocketAddr: an IP socket address as the ports hand it around, free of socket
// headers. Transports convert at their own edge (socket_endpoint.h).
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace qv::ports {

// An IP address in text form plus its port.
struct SocketAddr {
  std::string ip;  // "127.0.0.1", "::1", as the socket layer writes it
  std::uint16_t port = 0;

  // "127.0.0.1:53317", "[::1]:53317"
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace qv::ports
