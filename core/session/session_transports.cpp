/*
 * Builds the WebRTC transport from a clock and timings, then joins it with the LAN bounds into the
 * provider a session makes its carriers with.
 */
#include "core/session/session_transports.h"

#include "core/platform/wait_clock.h"
#include "core/services/nearby/webrtc/webrtc_sender_prepare.h"
#include "core/transports/webrtc/transport.h"

namespace qv::session {

std::shared_ptr<transports::WebRtcTransportPort> session_webrtc_transport(const Clock* clock,
                                                                          transports::WebrtcTimings timings) {
  transports::webrtc::WebrtcEnv env;
  env.timings = timings;
  // The cast yields null for a null clock and for one that is no WaitClock; env.clock then keeps
  // its default.
  if (const auto* waitable = dynamic_cast<const WaitClock*>(clock)) env.clock = waitable;
  return std::make_shared<transports::webrtc::WebrtcTransport>(std::move(env), &nearby::webrtc_sender_prepare);
}

std::shared_ptr<transports::TransportProvider> session_transport_provider(lan::LanTimeouts lan, const Clock* clock,
                                                                          transports::WebrtcTimings webrtc) {
  return std::make_shared<transports::TransportProvider>(session_webrtc_transport(clock, webrtc), lan);
}

}  // namespace qv::session
