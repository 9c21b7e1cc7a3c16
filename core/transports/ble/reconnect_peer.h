// What the BLE link's auto-reconnect keeps of one paired peer: the address
// to dial, the sighting it came from, and how far its burst of dials got.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::ble {

// A record of a reconnect peer (the BLE address to dial and its burst).
struct ReconnectPeer {
  std::optional<std::string> dial_addr;
  std::uint64_t sighting_gen = 0;
  bool dialed = false;
  std::uint64_t dialed_gen = 0;
  std::optional<std::uint64_t> hold_until;  // monotonic ms
  std::uint32_t attempts = 0;
  std::uint32_t second_counter = 0;
  bool burst_running = false;
  bool link_back = false;
  // A link that came back was refused while the burst ran: the burst dials
  // on, or starts again should it have ended.
  bool refused = false;
  // Authentications of a link to the peer that failed since the last one
  // that succeeded; each failure holds the next dial longer.
  std::uint32_t auth_failures = 0;
};

}  // namespace qv::ble
