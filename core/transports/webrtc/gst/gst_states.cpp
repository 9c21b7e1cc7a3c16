/*
 * Maps three GStreamer WebRTC enums onto the transport's own enums. Each function is a stateless
 * lookup with no failure path: a value outside the listed ones still gives a result, and the
 * fallback differs between them.
 */
#include "core/transports/webrtc/gst/gst_states_internal.h"

namespace qv::transports::webrtc::gst {

IceConnState ice_state_of(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceConnState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnState::Closed;
  }
  // Reached only for a number that matches no case. With no default label in the switch, a
  // compiler's enum warnings can point out an enumerator added later.
  return IceConnState::Unspecified;
}

IceGatherState gather_state_of(GstWebRTCICEGatheringState s) {
  // Two comparisons and a fallback: NEW and an unknown value both come out as New.
  return s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE    ? IceGatherState::Complete
         : s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? IceGatherState::Gathering
                                                          : IceGatherState::New;
}

PcState pc_state_of(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PcState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PcState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PcState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PcState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PcState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PcState::Closed;
  }
  // Unlike ice_state_of, an unknown value becomes New here, so New alone doesn't prove that the
  // stack reported NEW.
  return PcState::New;
}

}  // namespace qv::transports::webrtc::gst
