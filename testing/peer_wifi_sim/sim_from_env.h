// Test hosts register a simulated direct Wi-Fi platform when asked:
// QV_PEER_WIFI_SIM names its flags, comma-separated ("can_host_ap,
// can_join_ap,hosts_dhcp,link_local", any of the ten; "none" for none). Unset:
// nothing is registered, as on a machine without direct Wi-Fi.
//
// Separate programs share a group over a veth pair the test made (each end
// down, in each program's namespace): QV_PEER_WIFI_VETH names
// "<namespace>:<veth>:<medium folder>", the folder shared by both programs.
#pragma once

#include <optional>
#include <string_view>

#include "core/platform/peer_wifi/peer_wifi_caps.h"

namespace qv::testing {

// The flags a QV_PEER_WIFI_SIM value names; none for an unknown word.
std::optional<platform::PeerWifiCaps> sim_caps_of(std::string_view text);

// Registers an in-memory platform with those flags in the process's registry,
// with the core's sink; false when the variable is unset or unreadable.
bool register_simulated_peer_wifi_from_env();

// Registers the veth platform QV_PEER_WIFI_VETH names, able to host and
// join while keeping the LAN; false when the variable is unset or unreadable.
bool register_veth_peer_wifi_from_env();

}  // namespace qv::testing
