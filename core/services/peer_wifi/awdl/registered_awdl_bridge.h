// The formation's view of the AWDL bridge the core session registered.
#pragma once

#include <memory>

#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/services/peer_wifi/awdl/awdl_link_bridge.h"

namespace qv::peer_wifi {

// The bridge registered in `registry` at this moment, or null when there is none.
std::shared_ptr<AwdlLinkBridge> registered_awdl_link_bridge(platform::AwdlRegistry& registry);

}  // namespace qv::peer_wifi
