// Names of the TURN credential requests, frozen here so emitters, filters and
// the server agree.
#pragma once

#include <string_view>

namespace qv::wires {

// The relay credentials are the WebRTC transport's; their events log under its target.
inline constexpr std::string_view kWebrtcLogTarget = "qv::wire::webrtc";

inline constexpr std::string_view kTurnCredentialsPath = "/api/v1/turn/credentials";

}  // namespace qv::wires
