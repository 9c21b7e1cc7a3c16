// The host's side of a formation: bring the group up, hand its credentials to
// the joiner over the sealed control anchor, and learn the joiner's address.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/platform/peer_wifi/peer_wifi_group.h"
#include "core/ports/transports/socket_addr.h"
#include "core/services/peer_wifi/state/pair_context.h"
#include "core/services/peer_wifi/state/peer_wifi_error.h"

namespace qv::peer_wifi {

// Tells the peer to wait, asks the adapter for the group (blocking section),
// and checks its addresses against the pair's abilities. The group's
// credentials, ready to send: hostIp already the link-local address when the
// pair elected a link-local group.
boost::asio::awaitable<WifiResult<wires::PeerWifiCreds>> bring_group_up(const PeerWifiPairContext& ctx, std::uint64_t link);

// The credentials as the host sends them, from the adapter's group.
wires::PeerWifiCreds creds_of_group(const platform::HostedGroup& group, std::string session_text);

// Sends the credentials, only over a sealed anchor: Handshake("send
// credentials", ...) otherwise, or with the send's error.
boost::asio::awaitable<WifiResult<void>> send_group_creds(const PeerWifiPairContext& ctx, wires::PeerWifiCreds creds);

// The joiner's address: the first "lan-host" of its "candidates", or the
// peer address of the adapter's Up report for `link` when that comes first.
boost::asio::awaitable<WifiResult<ports::SocketAddr>> await_joiner_address(const PeerWifiPairContext& ctx,
                                                                           std::uint64_t link);

}  // namespace qv::peer_wifi
