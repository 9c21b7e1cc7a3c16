#include "core/services/discovery/unified_device_row.h"

namespace qv::discovery {

std::string_view tier_name(DeviceTier t) {
  switch (t) {
    case DeviceTier::Own: return "own";
    case DeviceTier::Friend: return "friend";
    case DeviceTier::Stranger: return "stranger";
  }
  return "stranger";
}

std::string_view link_state_name(LinkState s) {
  switch (s) {
    case LinkState::Connected: return "connected";
    case LinkState::Connecting: return "connecting";
    case LinkState::Reachable: return "reachable";
    case LinkState::Offline: return "offline";
    case LinkState::Failed: return "failed";
  }
  return "offline";
}

std::optional<std::string_view> peer_radio_hint_name(PeerRadioHint h) {
  switch (h) {
    case PeerRadioHint::PeerWifiOff: return "peer-wifi-off";
    case PeerRadioHint::NoDirectLink: return "no-direct-link";
    case PeerRadioHint::None: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv::discovery
