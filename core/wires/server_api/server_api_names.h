// Names of the server link frozen here so emitters, filters and the server
// agree: log targets and the request header only devices without an account
// send.
#pragma once

#include <string_view>

namespace qv::wires {

inline constexpr std::string_view kServerApiLogTarget = "qv::wire::server_api";

// The device's Ed25519 public key (standard base64), sent by a device without
// an account so the server can check its signature.
inline constexpr std::string_view kHeaderDevicePubkey = "X-Device-Pubkey";

}  // namespace qv::wires
