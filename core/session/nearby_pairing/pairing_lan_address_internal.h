// This device's LAN control address as a pairing code carries it: its LAN
// IPv4 address (the one the control listener answers on) and port 53318, or
// none off the network.
#pragma once

#include <optional>
#include <string>

namespace qv::pairing {

std::optional<std::string> pairing_lan_address();

}  // namespace qv::pairing
