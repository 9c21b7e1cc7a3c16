// The LAN beacon of an armed quick-share window: one UDP datagram whose
// payload is the window's rendezvous token as 16 lowercase hexadecimal
// characters and nothing else. A typing device listens for the token its
// digits give and records who sent it.
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/nearby/quick_share_rendezvous_token.h"

namespace qv::wires::quick_code {

std::string write_quick_share_beacon(const nearby::RendezvousToken& token);

// The token a datagram carries once trimmed of ASCII white space; none for
// every other datagram (another length, upper case, any other byte).
std::optional<nearby::RendezvousToken> read_quick_share_beacon(std::string_view datagram);

}  // namespace qv::wires::quick_code
