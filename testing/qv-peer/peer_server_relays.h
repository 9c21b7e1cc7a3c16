// Tests only: the test account server brought to each network namespace
// host's own 127.0.0.1, at the port and under the certificate the root
// namespace's tests use, so a device in any host reaches it by one URL.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "testing/account_server.h"
#include "testing/netns_pair.h"
#include "testing/tcp_relay.h"

namespace qv::testing::peer_e2e {

inline std::expected<std::vector<std::unique_ptr<TcpRelay>>, std::string> relay_server_into(
    const TestAccountServer& server, const std::vector<const NetnsHost*>& hosts) {
  std::vector<std::unique_ptr<TcpRelay>> relays;
  for (const NetnsHost* h : hosts) {
    auto relay = TcpRelay::start({"127.0.0.1", server.port()}, "127.0.0.1", server.port(), h);
    if (!relay) return std::unexpected(relay.error());
    relays.push_back(std::move(*relay));
  }
  return relays;
}

}  // namespace qv::testing::peer_e2e
