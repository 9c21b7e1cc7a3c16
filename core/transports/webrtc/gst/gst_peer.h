// The WebRTC stack: GStreamer's webrtcbin over libnice. Every GStreamer call
// of the program lives in this folder; the rest of the transport sees only
// PeerConnection and DataChannel (peer.h).
#pragma once

#include "core/transports/webrtc/gst/gst_uris.h"
#include "core/transports/webrtc/peer.h"

namespace qv::transports::webrtc::gst {

// Builds webrtcbin connections: the first STUN URI as libnice's one STUN
// server, each TURN URI with its credential, relay-only as the relay policy;
// candidates only on the addresses the gathering filters allow, handed to the
// ICE agent before it gathers (UPnP and ICE-TCP off), so nothing leaves for an
// address the host did not allow. GStreamer is initialised on first use.
PeerFactory gst_peer_factory();

// Whether GStreamer has webrtcbin (and so a factory's connections can be
// built). The first call initialises GStreamer; the answer is kept for the
// process. Thread-safe; never starts ICE.
bool gst_webrtc_available();

}  // namespace qv::transports::webrtc::gst
