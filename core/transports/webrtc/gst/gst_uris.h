// The ICE server URIs in the forms webrtcbin and libnice take. Pure functions,
// safe from any thread; no GStreamer header needed.
#pragma once

#include <string>
#include <string_view>

namespace qv::transports::webrtc::gst {

// libnice's STUN server form of "stun:host:port": "stun://host:port". Empty
// for a URI of another form.
std::string stun_server_uri(std::string_view stun_uri);
// webrtcbin's TURN form of "turn(s):host:port?transport=x" with a credential:
// "turn(s)://user:pass@host:port?transport=x", user and password
// percent-encoded. Empty for a URI of another form.
std::string turn_server_uri(std::string_view turn_uri, std::string_view user, std::string_view pass);

}  // namespace qv::transports::webrtc::gst
