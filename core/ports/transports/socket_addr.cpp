/*
 * Prints an address as text, bracketing an IP that holds a colon.
 */
#include "core/ports/transports/socket_addr.h"

namespace qv::ports {

std::string SocketAddr::to_string() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

}  // namespace qv::ports
