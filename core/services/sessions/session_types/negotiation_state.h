// Where a session's path negotiation stands, as the guidance registry tracks
// it; both ends of a transfer read it.
#pragma once

#include <cstdint>

namespace qv::sessions {

enum class NegotiationState : std::uint8_t { DeclinedHere = 0, DeclinedByPeer = 1, Open = 2 };

}  // namespace qv::sessions
