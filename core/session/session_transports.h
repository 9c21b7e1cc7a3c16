// The transport provider a core session makes its carriers with when the
// caller brings none: the LAN rungs and data paths, and the WebRTC transport
// whose sender prepare is the nearby paths' own. The WebRTC lane is there
// whenever GStreamer has webrtcbin; nothing of the stack runs until a pick
// asks for this device's server candidate, and no ICE until the server path
// is taken.
#pragma once

#include <memory>

#include "core/platform/clocks.h"
#include "core/transports/lan/lan_names.h"
#include "core/transports/transport_provider.h"

namespace qv::session {

// The WebRTC transport a session's provider goes to: the nearby paths' own
// sender prepare, with `timings`' bounds. `clock` bounds its waits when it can
// be waited on (a WaitClock); otherwise, and for nullptr, the system clock does.
std::shared_ptr<transports::WebRtcTransportPort> session_webrtc_transport(const Clock* clock = nullptr,
                                                                          transports::WebrtcTimings timings = {});

// The LAN lanes with `lan`'s bounds, and session_webrtc_transport(clock, webrtc).
std::shared_ptr<transports::TransportProvider> session_transport_provider(lan::LanTimeouts lan = {},
                                                                          const Clock* clock = nullptr,
                                                                          transports::WebrtcTimings webrtc = {});

}  // namespace qv::session
