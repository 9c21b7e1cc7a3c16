// The ICE servers and policy of each WebRTC negotiation. STUN and TURN come
// from the process's installed IceConfig, or, when none is installed, from
// the QV_WEBRTC_STUN, QV_WEBRTC_TURN, QV_WEBRTC_TURN_USER and
// QV_WEBRTC_TURN_PASS variables read anew at every call; a TURN server can
// also come with the account server's per-transfer credential. Nothing is
// cached, so a changed value takes effect at the next negotiation.
//
// Thread-safe: plain functions of the configuration and their arguments.
#pragma once

#include <string>
#include <vector>

#include "core/services/pair_state/console_line.h"
#include "core/transports/webrtc_port.h"

namespace qv::transports::webrtc {

inline constexpr std::string_view kWebrtcPrefix = "[quorvane/webrtc] ";

// Installs the process's STUN and TURN configuration in place of the
// variables (the desktop program at start-up; it keeps the TURN secrets out
// of its environment). Replaces an earlier one.
void install_ice_config(IceConfig config);
// Back to reading the variables (tests).
void clear_ice_config();

// The STUN URIs configured, in their order, duplicates kept: every
// comma-separated piece that, trimmed, begins "stun:" and has at least 5
// characters. Other pieces are skipped silently.
std::vector<std::string> stun_servers_from_env();
// One entry holding every STUN URI (no user name, no credential), or none.
std::vector<IceServer> stun_ice_servers();
// The STUN entry, then at most one TURN entry: a usable credential's (its
// "turn:"/"turns:" URIs; a LongTerm one is set aside), else for UseConfigured
// the configured TURN URIs with their user name and password, else none.
// DirectOnly never has a TURN entry. A credential's password is wiped before
// it is released. Notices go to `console`.
std::vector<IceServer> ice_servers_for_negotiation(RelayChoice relay,
                                                   const pair_state::ConsoleSink& console = pair_state::stderr_console());
// Any URI of any entry begins "turn:" or "turns:".
bool has_turn_server(const std::vector<IceServer>& servers);
// "{} stun, {} turn": entries without a TURN URI, then entries with one.
std::string ice_server_summary(const std::vector<IceServer>& servers);
// QV_FORCE_RELAY as a switch ("1", "on", "yes", "true" trimmed, any case).
bool ice_policy_from_env();

}  // namespace qv::transports::webrtc
