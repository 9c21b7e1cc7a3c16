// The joiner's side of a formation: await and check the host's credentials,
// join the group and wait for an address on it, and announce that address so
// the host can reach this device's control line over the group.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/platform/peer_wifi/peer_wifi_group.h"
#include "core/services/peer_wifi/state/group_hold.h"
#include "core/services/peer_wifi/state/pair_context.h"
#include "core/services/peer_wifi/state/peer_wifi_error.h"

namespace qv::peer_wifi {

// The host's next message, which must be credentials that pass the checks.
boost::asio::awaitable<WifiResult<platform::GroupJoinRequest>> await_group_creds(const PeerWifiPairContext& ctx);

// Refuses groups this device cannot join, tells the peer to wait, has the
// adapter join (blocking section) and waits for the formation's row to come
// up with an address.
boost::asio::awaitable<WifiResult<FormedLink>> join_group(const PeerWifiPairContext& ctx,
                                                          platform::GroupJoinRequest request, std::uint64_t link);

// Sends "candidates" with one "lan-host" at the local address and `port`.
boost::asio::awaitable<WifiResult<void>> announce_group_address(const PeerWifiPairContext& ctx, const FormedLink& link,
                                                                std::uint16_t port);

}  // namespace qv::peer_wifi
