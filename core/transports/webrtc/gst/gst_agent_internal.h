// The ICE agent under webrtcbin, set so that nothing leaves for an address the
// host did not allow.
#pragma once

#include "core/transports/webrtc/gst/gst_stack_internal.h"

namespace qv::transports::webrtc::gst {

// UPnP and ICE-TCP off, and only the addresses the gathering filters allow
// handed to the agent; with none allowed, nothing is gathered at all (libnice
// would otherwise take every address). Call before the pipeline starts.
void configure_agent(GstElement* webrtc, bool stun_configured);

}  // namespace qv::transports::webrtc::gst
