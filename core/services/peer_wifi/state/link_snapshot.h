// The formation's row as the waiting steps see it: up (with the link's
// details), still pending, or gone.
#pragma once

#include <cstdint>

#include "core/domain/sm/peer_wifi_link_table.h"
#include "core/services/peer_wifi/state/group_hold.h"

namespace qv::peer_wifi {

struct LinkSnapshot {
  enum class Kind : std::uint8_t { Up, Pending, Gone };
  Kind kind = Kind::Gone;
  FormedLink link;  // Up
};

// Consent or Forming, or Up without a local address: pending; Up with one: up;
// Draining or no row of that number: gone.
LinkSnapshot link_snapshot(const sm::PeerWifiLinkTable& table, std::uint64_t link);

}  // namespace qv::peer_wifi
