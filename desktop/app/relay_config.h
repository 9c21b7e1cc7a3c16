// The WebRTC relay configuration: STUN servers, the TURN server and its static
// credential. Read once at start-up, before any thread of the program starts,
// from the inherited QV_WEBRTC_* variables or else "relay.json" in the data
// folder, and kept in this process only: the TURN user and password are removed
// from the environment, so no child the program spawns inherits them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::desktop {

inline constexpr std::string_view kEnvStun = "QV_WEBRTC_STUN";
inline constexpr std::string_view kEnvTurn = "QV_WEBRTC_TURN";
inline constexpr std::string_view kEnvTurnUser = "QV_WEBRTC_TURN_USER";
inline constexpr std::string_view kEnvTurnPass = "QV_WEBRTC_TURN_PASS";
inline constexpr std::string_view kRelayConfigFile = "relay.json";

struct RelayConfig {
  std::optional<std::string> stun;       // comma-separated "stun:" URLs
  std::optional<std::string> turn;       // one "turn:" URL
  std::optional<std::string> turn_user;
  std::optional<crypto::SecretBytes> turn_pass;  // never logged
};

// Reads a relay.json text: an object whose optional string members are `stun`,
// `turn`, `turn_user` and `turn_pass`; other members are ignored. A member of
// another type, or text that is not a JSON object, fails with Protocol
// ("relay.json: ..."). Never throws.
Result<RelayConfig> parse_relay_json(std::string_view text);

// Start-up's read: each value from its variable when that is set and not empty,
// else from relay.json in `data_dir` (a missing file gives nothing; a malformed
// one gives nothing and its reason in `warning`, for the caller to log once
// logging is up). Afterwards the user and password variables are wiped in place
// and removed. A value found nowhere stays unset. Main thread only, before any
// other thread exists: it reads and changes the environment.
RelayConfig load_relay_config(const std::filesystem::path& data_dir, std::string* warning);

// The process's configuration, installed once by start-up for the WebRTC
// transport; empty until then.
void install_relay_config(RelayConfig config);
const RelayConfig& relay_config();

}  // namespace qv::desktop
