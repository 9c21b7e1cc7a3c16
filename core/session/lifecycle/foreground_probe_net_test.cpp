/*
 * Opens two real loopback sockets, one listening and one merely bound, and checks that the system
 * dialer tells them apart. Both descriptors stay open until the probes are done, so neither port
 * can be taken by another socket in between.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/session/lifecycle/foreground_probe.h"

namespace qv::session {
namespace {

// A loopback listener on an ephemeral port; closed when `listening` is false.
std::uint16_t loopback_port(int& fd, bool listening) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port asks the kernel for a free port, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return ntohs(a.sin_port);
}

TEST(ForegroundProbeNet, TheSystemDialerTellsAListenerFromAClosedPort) {
  int open_fd = -1, closed_fd = -1;
  const auto open_port = loopback_port(open_fd, true);
  const auto closed_port = loopback_port(closed_fd, false);  // bound, never listening: refused
  auto& dialer = system_listener_dialer();
  // Without a LAN address the wildcard is dialled on loopback, where an answer yields Unprobed,
  // not Answered.
  EXPECT_EQ(probe_listener({"0.0.0.0", open_port}, std::nullopt, dialer, std::chrono::milliseconds(750)),
            ProbeVerdict::Unprobed);
  EXPECT_EQ(probe_listener({"0.0.0.0", closed_port}, std::nullopt, dialer, std::chrono::milliseconds(750)),
            ProbeVerdict::Dead);
  ::close(open_fd);
  ::close(closed_fd);
}

}  // namespace
}  // namespace qv::session
