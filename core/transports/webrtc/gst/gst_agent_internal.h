// The ICE agent under webrtcbin, set so that nothing leaves for an address the
// host did not allow.
#pragma once

#include <optional>

#include "core/transports/webrtc/gst/gst_stack_internal.h"
#include "core/transports/webrtc/peer.h"

namespace qv::transports::webrtc::gst {

// UPnP and ICE-TCP off, and only the addresses the gathering filters allow
// handed to the agent; with none allowed, nothing is gathered at all (libnice
// would otherwise take every address). Call before the pipeline starts.
void configure_agent(GstElement* webrtc, bool stun_configured);

// The libnice agent under webrtcbin (a new reference), or null where it
// cannot be reached.
gpointer nice_agent_of(GstElement* webrtc);
// Whether a state of the agent's "component-state-changed" signal says that
// every connectivity check of the component failed.
bool is_failed_component_state(unsigned state);

// The candidate pair the agent selected for the connection's one ICE stream
// (through its SCTP, DTLS and ICE transports); none before one is selected or
// where the agent does not say. Stats of this stack version carry no pair.
std::optional<SelectedPair> agent_selected_pair(GstElement* webrtc);

}  // namespace qv::transports::webrtc::gst
