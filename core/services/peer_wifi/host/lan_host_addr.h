// The joiner's address on the group, as the host reads it from the joiner's
// "candidates": the first "lan-host" candidate, parsed; later ones are not
// consulted. Pure; the fuzz target drives it.
#pragma once

#include <optional>
#include <vector>

#include "core/ports/transports/socket_addr.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::peer_wifi {

std::optional<ports::SocketAddr> first_lan_host_addr(const std::vector<wires::Candidate>& candidates);

// "10.78.0.2:53318", or "[fe80::1]:53318" for IPv6 (no zone).
std::string group_candidate_text(std::string_view ip, std::uint16_t port);

}  // namespace qv::peer_wifi
