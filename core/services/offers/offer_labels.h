// The domain-separation labels of transfer offers and of the LAN candidates
// devices of one account publish through presence. Part of the wire contract
// between devices: every build uses exactly these bytes (no terminator), so
// they never change; a new version of either construction gets a new text.
#pragma once

#include <string_view>

namespace qv::offers::labels {

// HKDF info head of the key an offer is sealed under (E and R follow it), and
// head of that seal's associated data (R follows).
inline constexpr std::string_view kOfferSeal = "quorvane transfer offer seal v1";

// HKDF info of the account-wide key a LAN candidate is sealed under, and the
// whole of that seal's associated data.
inline constexpr std::string_view kLanCandidate = "quorvane lan candidate v2";

}  // namespace qv::offers::labels
