// The selected candidate pair, read from webrtcbin's "get-stats" reply.
#pragma once

#include <optional>

#include "core/transports/webrtc/gst/gst_stack_internal.h"
#include "core/transports/webrtc/peer.h"

namespace qv::transports::webrtc::gst {

// The first candidate pair of the reply with both ends' type, address and
// protocol; none when the reply holds no pair.
std::optional<SelectedPair> selected_pair_of(const GstStructure* stats);

}  // namespace qv::transports::webrtc::gst
