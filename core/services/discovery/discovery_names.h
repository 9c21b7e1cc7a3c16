// Log targets and counters of the discovery services, frozen here so emitters
// and filters agree.
#pragma once

#include <string_view>

#include "core/wires/lan_discovery/lan_discovery_names.h"

namespace qv::discovery {

inline constexpr std::string_view kDiscoveryLogTarget = lan::kDiscoveryLogTarget;  // adverts, faults, visibility
inline constexpr std::string_view kNearbyLogTarget = "qv::svc::nearby";             // the nearby scan
inline constexpr std::string_view kBleWireLogTarget = "qv::wire::ble";              // registry upkeep and beacon

}  // namespace qv::discovery
