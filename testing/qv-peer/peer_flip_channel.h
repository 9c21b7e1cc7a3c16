// A receiver's WebRTC transport that damages what its data channels take in:
// one bit of the middle byte of the Nth message (counted from 1 over every
// channel of the process) is flipped before the receiver reads it, as a
// fault of the path past the channel's own checks would. For the tests that
// show a damaged sealed frame failing its block.
#pragma once

#include <cstdint>
#include <memory>

#include "core/transports/transport_provider.h"

namespace qv::peer {

std::shared_ptr<transports::TransportProvider> channel_bit_flipping_transports(std::uint64_t nth_message);

}  // namespace qv::peer
