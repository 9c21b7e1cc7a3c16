/*
 * Decides which local addresses ICE may gather on and whether a relay-only configuration can work
 * at all. host_addresses lists what the system reports, and gathering_addresses keeps the entries
 * that pass both the name filter and the scope filter. check_ice_policy stands apart from these
 * and looks at the server list alone.
 */
#include "core/transports/webrtc/peer_filters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/platform/net_bind/ip_scope.h"
#include "core/transports/webrtc/ice.h"

namespace qv::transports::webrtc {

namespace peer_filters_internal {

// Compared with a lower-cased name, so entries must be lower case themselves.
constexpr std::array<std::string_view, 14> kSkippedPrefixes = {
    "rmnet", "rev_rmnet", "ccmni", "pdp_ip", "wwan", "rmnet_data",                       // cellular
    "docker", "br-", "veth", "virbr", "vboxnet", "vmnet", "vmenet", "dummy"};  // virtual

}  // namespace peer_filters_internal

using namespace peer_filters_internal;

bool interface_allowed(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto p : kSkippedPrefixes) {
    if (lower.starts_with(p)) return false;
  }
  // The size test keeps index 6 in range: "bridge" has six characters and passes, "bridge0" passes
  // too, while "bridge100" has '1' at index 6 and is refused.
  return !(lower.starts_with("bridge") && lower.size() > 6 && lower[6] >= '1' && lower[6] <= '9');
}

bool address_allowed(const boost::asio::ip::address& addr, bool stun_configured) {
  using platform::IpScope;
  switch (platform::classify_ip_scope(addr)) {
    case IpScope::Loopback:
      return !stun_configured;
    case IpScope::LinkLocal:
    case IpScope::UniqueLocal:
    case IpScope::Shared:
      return false;
    case IpScope::Private:
    case IpScope::Other:
      return true;
  }
  // Reached only by a value outside the cases above, which is refused.
  return false;
}

std::vector<LocalAddress> gathering_addresses(const std::vector<LocalAddress>& all, bool stun_configured) {
  std::vector<LocalAddress> out;
  for (const auto& a : all) {
    if (interface_allowed(a.interface) && address_allowed(a.address, stun_configured)) out.push_back(a);
  }
  return out;
}

std::vector<LocalAddress> host_addresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  // A failed call gives an empty list, which callers cannot tell from a host without addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface with a null ifa_addr, so this test must come before
    // sa_family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      boost::asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, b.size());
      out.push_back({i->ifa_name, boost::asio::ip::address_v4(b)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s6->sin6_addr, b.size());
      out.push_back({i->ifa_name, boost::asio::ip::address_v6(b, s6->sin6_scope_id)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

Status check_ice_policy(const std::vector<IceServer>& servers, bool relay_only,
                        const std::function<void(std::string_view)>& console) {
  // Without relay-only nothing is printed and the servers are not looked at.
  if (!relay_only) return {};
  console(fmt::format("{}ICE policy = Relay (relay candidates ONLY)", kWebrtcPrefix));
  if (has_turn_server(servers)) return {};
  console(fmt::format("{}relay-only ICE but NO usable TURN server — it has no relay and can never connect",
                      kWebrtcPrefix));
  return fail(ErrorKind::Transport, "relay-only ICE but no usable TURN server configured (it has no relay to use)");
}

}  // namespace qv::transports::webrtc
