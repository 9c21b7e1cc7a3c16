// The AWDL dial-token registry: the 16-byte tokens an AWDL loopback lane
// expects as the first bytes of a TCP connection to its address. Peer Wi-Fi
// fills it when it brings a lane up and empties it when the lane goes; dials
// to other addresses find nothing and send no preamble.
//
// Thread-safe; the lock ("awdl dial-token registry lock") is held only to
// look up or change an entry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/raw_stream.h"

namespace qv::platform {

using AwdlDialToken = std::array<std::uint8_t, 16>;

// Registers `token` for connections to `addr`, replacing an earlier one.
void register_awdl_dial_token(const ports::SocketAddr& addr, const AwdlDialToken& token);
// Forgets the token of `addr`, if any.
void forget_awdl_dial_token(const ports::SocketAddr& addr);
// The token registered for `addr`, or none.
std::optional<AwdlDialToken> awdl_dial_token_check(const ports::SocketAddr& addr);

// Writes all of `bytes` on `stream`, retrying partial writes; a write that
// accepts no byte fails with WriteZero.
boost::asio::awaitable<ports::IoStatus> awdl_loopback_write(ports::RawStream& stream,
                                                            std::span<const std::uint8_t> bytes);

}  // namespace qv::platform
