#include "core/services/nearby/pairing_peers.h"

#include <algorithm>

namespace qv::nearby {

void PairingPeers::note_pairing_peer_address(std::string_view device_id, const boost::asio::ip::tcp::endpoint& addr) {
  const std::uint64_t now = clock_.mono_ms();
  peers_.with([&](auto& peers) {
    auto it = peers.find(device_id);
    if (it == peers.end()) {
      peers.emplace(std::string(device_id), PairingPeerSighting{addr, now});
    } else {
      it->second = PairingPeerSighting{addr, now};
    }
  });
}

void PairingPeers::forget_pairing_peer(std::string_view device_id) {
  peers_.with([&](auto& peers) {
    if (auto it = peers.find(device_id); it != peers.end()) peers.erase(it);
  });
}

std::optional<PairingPeerSighting> PairingPeers::lookup_pairing_peer(std::string_view device_id) const {
  return peers_.with([&](const auto& peers) -> std::optional<PairingPeerSighting> {
    auto it = peers.find(device_id);
    if (it == peers.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<std::string> PairingPeers::peers_seen_at(const boost::asio::ip::address& host) const {
  auto seen = peers_.with([&](const auto& peers) {
    std::vector<std::pair<std::uint64_t, std::string>> at;
    for (const auto& [id, s] : peers)
      if (s.addr.address() == host) at.emplace_back(s.seen_mono_ms, id);
    return at;
  });
  std::stable_sort(seen.begin(), seen.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<std::string> ids;
  for (auto& [when, id] : seen) ids.push_back(std::move(id));
  return ids;
}

}  // namespace qv::nearby
