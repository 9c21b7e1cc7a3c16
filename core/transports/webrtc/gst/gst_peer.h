// The WebRTC stack: GStreamer's webrtcbin over libnice. Every GStreamer call
// of the program lives in this folder; the rest of the transport sees only
// PeerConnection and DataChannel (peer.h).
#pragma once

#include <string>
#include <vector>

#include "core/transports/webrtc/peer.h"

namespace qv::transports::webrtc::gst {

// Builds webrtcbin connections: the first STUN URI as libnice's one STUN
// server, each TURN URI with its credential, relay-only as the relay policy;
// candidates only on the addresses the gathering filters allow, handed to the
// ICE agent before it gathers (UPnP and ICE-TCP off), so nothing leaves for an
// address the host did not allow. GStreamer is initialised on first use.
PeerFactory gst_peer_factory();

// libnice's STUN server form of "stun:host:port": "stun://host:port".
std::string stun_server_uri(std::string_view stun_uri);
// webrtcbin's TURN form of "turn(s):host:port?transport=x" with a credential:
// "turn(s)://user:pass@host:port?transport=x", user and password
// percent-encoded. Empty for a URI of another form.
std::string turn_server_uri(std::string_view turn_uri, std::string_view user, std::string_view pass);

}  // namespace qv::transports::webrtc::gst
