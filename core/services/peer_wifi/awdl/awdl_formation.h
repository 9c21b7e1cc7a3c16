// The AWDL formation of a pair: hand both adoption tokens to the AWDL adapter,
// arm it, and wait until the bridge sees the peer's platform link.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/services/peer_wifi/state/pair_context.h"
#include "core/services/peer_wifi/state/peer_wifi_error.h"

namespace qv::peer_wifi {

// StageFailed("awdl", "this formation attempt carries no adoption token")
// unless both adverts carry one; without an AWDL adapter nothing is called.
WifiResult<void> awdl_begin(const PeerWifiPairContext& ctx);

// Arms the adapter and polls the bridge until a platform link is present,
// StageFailed("awdl", "no peer link within 20s") at the bound.
boost::asio::awaitable<WifiResult<void>> awdl_wait_for_peer_link(const PeerWifiPairContext& ctx, AwdlLinkBridge& bridge);

}  // namespace qv::peer_wifi
