// Names of the signalling link and the TURN credential requests, frozen here
// so emitters, filters and the server agree.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::wires {

// The relay credentials are the WebRTC transport's; their events log under its target.
inline constexpr std::string_view kWebrtcLogTarget = "qv::wire::webrtc";

inline constexpr std::string_view kTurnCredentialsPath = "/api/v1/turn/credentials";

// The signalling WebSocket's own events.
inline constexpr std::string_view kServerSignalLogTarget = "qv::wire::server_signal";

// What a device signs to register on the signalling WebSocket: this label,
// the lower-case authority of the URL as dialled (host, and ":port" when the
// URL names one), one zero byte, then the server's nonce. The authority binds
// the proof to the server that asked for it, so no server can replay it to
// another. The test account server uses the same label.
inline constexpr std::string_view kSignalRegisterLabel = "quorvane signal register v1";

// The shortest challenge nonce a device signs.
inline constexpr std::size_t kSignalNonceMinBytes = 16;

}  // namespace qv::wires
