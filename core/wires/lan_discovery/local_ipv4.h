// This device's LAN IPv4 address, as the interface source of the discovery
// sockets and the LAN control address need it.
#pragma once

#include <optional>

#include "core/wires/lan_discovery/discovery_socket.h"

namespace qv::lan {

// The IPv4 address of the interface the default route leaves by; else the
// local address the kernel picks for a UDP socket connected to 192.0.2.1:9
// (no datagram is sent); else none. Reads /proc and the interface list;
// thread-safe, does not block for long.
std::optional<Ipv4Bytes> probe_local_ipv4();

// The local address the kernel picks for a UDP socket connected to
// 192.0.2.1:9 (no datagram is sent): the interface it would route toward the
// wider network. None when the socket cannot be opened or connected.
std::optional<Ipv4Bytes> connected_udp_local_ipv4();

// probe_local_ipv4 as an InterfaceSource.
InterfaceSource probing_interface_source();

}  // namespace qv::lan
