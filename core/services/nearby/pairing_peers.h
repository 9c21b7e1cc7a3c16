// The pairing peers table: per paired peer, the LAN address it was last seen
// at and when (monotonic milliseconds). Pairing writes it when it sees a paired
// peer; the path pick only reads it.
//
// Thread-safe: every operation takes "pairing peers lock" briefly and never
// calls out while holding it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/domain/named_mutex.h"
#include "core/platform/clocks.h"

namespace qv::nearby {

struct PairingPeerSighting {
  boost::asio::ip::tcp::endpoint addr;  // IPv4 or IPv6 with its port
  std::uint64_t seen_mono_ms = 0;
};

class PairingPeers {
 public:
  // `clock` stamps each sighting and must outlive the table.
  explicit PairingPeers(const Clock& clock = system_clock()) : clock_(clock) {}

  // Records that the peer was seen at `addr` now; replaces its earlier entry.
  void note_pairing_peer_address(std::string_view device_id, const boost::asio::ip::tcp::endpoint& addr);
  // Forgets the peer's sighting (an address that failed to carry a send).
  void forget_pairing_peer(std::string_view device_id);
  // The peer's last sighting, or none.
  std::optional<PairingPeerSighting> lookup_pairing_peer(std::string_view device_id) const;
  // The peers last seen at `host` (ports aside), the latest sighting first.
  std::vector<std::string> peers_seen_at(const boost::asio::ip::address& host) const;

  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  NamedMutex<std::map<std::string, PairingPeerSighting, std::less<>>> peers_{"pairing peers lock"};
};

}  // namespace qv::nearby
