// The addresses the LAN advert is also sent to by unicast, beside the
// multicast group: devices this one already knows, on this network only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv::friends {

// Keeps, in the given order, the candidates (IP addresses, or "ip:port" /
// "[ip]:port" socket addresses) whose scope is loopback, link-local, IPv6
// unique-local or private; shared (100.64/10, 192.0.0/24) and public
// addresses never go out. When `own_ipv4` is known, an IPv4 candidate outside
// 127/8 must share its first three octets. Duplicates are dropped and the
// list stops at `cap`. Unparsable candidates are skipped.
std::vector<std::string> lan_unicast_targets(const std::vector<std::string>& candidates,
                                             const std::optional<std::string>& own_ipv4, std::size_t cap);

}  // namespace qv::friends
