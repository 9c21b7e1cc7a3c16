// The direct Wi-Fi election as the path pick sees it. Until the peer Wi-Fi
// service registers an adapter, every direct lane reads unavailable: the
// election answers Impossible and peer-wifi is never ranked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/wires/control/peer_wifi_messages.h"

namespace qv::sessions::guidance {

struct PeerWifiElection {
  enum class Kind : std::uint8_t { Ready, Blocked, Impossible };
  Kind kind = Kind::Impossible;
  std::optional<std::uint8_t> role;  // 0 host, 1 join, 2 AWDL (Ready and Blocked)
  bool blocked_on_this_device = false;
};

// Both devices' capabilities and ids; answers Impossible while no direct Wi-Fi
// adapter is registered.
PeerWifiElection elect_peer_wifi_role(const wires::PeerWifiCapsAdv& local,
                                      const std::optional<wires::PeerWifiCapsAdv>& peer, std::string_view this_id,
                                      std::string_view peer_id);

}  // namespace qv::sessions::guidance
