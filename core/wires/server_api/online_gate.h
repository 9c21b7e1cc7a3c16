// The gate in front of server work: refuse at once, without a request, while
// the platform reports no route to the internet.
#pragma once

#include "core/wires/server_api/server_api_error.h"

namespace qv::wires {

inline constexpr std::string_view kOfflineMessage = "offline: this device reports no route to the internet";

// Ok, or Transport kOfflineMessage while current_network_cost() is Offline
// (logged at debug: "server verb skipped: {}"). Every other class, Unknown
// included, lets the call through. Any thread; never blocks.
ApiStatus server_verb_online_gate();

}  // namespace qv::wires
