// A UDP socket bound to 0.0.0.0:port without the reuse options, so that a
// later bind of the port fails: for tests of a socket whose re-create fails.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qv::testing {

// The socket, or -1 when the port is taken. The caller closes it.
inline int bind_udp_port_blocker(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qv::testing
