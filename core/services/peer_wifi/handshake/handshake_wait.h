// Keeping the two devices of a formation in step over the session's control
// anchor: the keep-waiting notice a device sends before a slow step, and the
// wait for the peer's next message within a budget the peer's notices extend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/services/peer_wifi/state/pair_context.h"
#include "core/services/peer_wifi/state/peer_wifi_error.h"

namespace qv::peer_wifi {

// Sends one "peer-wifi-forming" {sessionId, stage, waitMs}; a failed send is
// only logged (the peer falls back to its base budget). Never fails.
boost::asio::awaitable<void> send_keep_waiting(const PeerWifiPairContext& ctx, std::string stage, std::uint64_t wait_ms);

// The peer's next control message other than a notice of this session.
// Handshake(stage, ...) on silence past the base budget ("peer silent for
// 20s"), on notices past the hard cap ("peer kept asking for more time past
// 120s"), on a "failed" notice ("peer abandoned the formation"), and with the
// receive's own text when it fails. Each other notice re-arms the base
// deadline by its waitMs, at most the largest extension.
boost::asio::awaitable<WifiResult<wires::ControlMessage>> handshake_wait(const PeerWifiPairContext& ctx,
                                                                         std::string_view stage);

}  // namespace qv::peer_wifi
