// A receiver's WebRTC transport that damages what its data channels take in,
// at the Nth message (counted from 1 over every channel of the process):
// either one bit of its middle byte is flipped before the receiver reads it,
// as a fault of the path past the channel's own checks would, or the message
// is lost and its channel closed, as a channel that fails mid-send. For the
// tests of a damaged sealed frame and of a dropped channel.
#pragma once

#include <cstdint>
#include <memory>

#include "core/transports/transport_provider.h"

namespace qv::peer {

enum class ChannelDamage : std::uint8_t { FlipBit, Close };

std::shared_ptr<transports::TransportProvider> channel_damaging_transports(std::uint64_t nth_message,
                                                                          ChannelDamage damage);

}  // namespace qv::peer
