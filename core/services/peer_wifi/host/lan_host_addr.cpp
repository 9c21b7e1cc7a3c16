/*
 * Reads and writes the "lan-host" address text that joiner and host exchange.
 */
#include "core/services/peer_wifi/host/lan_host_addr.h"

#include "core/services/nearby/path_probe.h"

namespace qv::peer_wifi {

std::optional<ports::SocketAddr> first_lan_host_addr(const std::vector<wires::Candidate>& candidates) {
  for (const auto& c : candidates) {
    if (c.kind != "lan-host") continue;
    auto ep = nearby::parse_candidate_addr(c.addr);
    if (!ep) return std::nullopt;
    return ports::socket_addr_of(*ep);
  }
  return std::nullopt;
}

std::string group_candidate_text(std::string_view ip, std::uint16_t port) {
  std::string host(ip);
  // The zone goes first: it names an interface on this device and means nothing to the peer.
  // "fe80::1%3" becomes "fe80::1", then gets brackets for its colons.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace qv::peer_wifi
