// The stack's state enums in the transport's words.
#pragma once

#include "core/transports/webrtc/gst/gst_stack_internal.h"
#include "core/transports/webrtc/peer.h"

namespace qv::transports::webrtc::gst {

IceConnState ice_state_of(GstWebRTCICEConnectionState s);
IceGatherState gather_state_of(GstWebRTCICEGatheringState s);
PcState pc_state_of(GstWebRTCPeerConnectionState s);

}  // namespace qv::transports::webrtc::gst
