#include "core/platform/peer_wifi/peer_wifi_caps.h"

#include "core/platform/peer_wifi/peer_wifi_registry.h"

namespace qv::platform {

PeerWifiCaps peer_wifi_caps(PeerWifiRegistry& registry) {
  const auto adapter = registry.adapter();
  if (!adapter) return PeerWifiCaps{};
  return adapter->caps().value_or(PeerWifiCaps{});
}

PeerWifiCaps peer_wifi_caps() { return peer_wifi_caps(peer_wifi_registry()); }

}  // namespace qv::platform
