// Which local interfaces and addresses a peer connection gathers candidates
// on. Cellular and virtual links are skipped by name; link-local, unique-local
// and carrier-grade NAT addresses never; loopback only when no STUN server is
// configured (two programs on one machine). Pure; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/domain/error.h"
#include "core/transports/webrtc_port.h"

namespace qv::transports::webrtc {

// False for names that, lower-cased, start with a cellular or virtual
// prefix (docker, br-, veth, ...), or with "bridge" followed by 1-9.
bool interface_allowed(std::string_view name);
bool address_allowed(const boost::asio::ip::address& addr, bool stun_configured);

// One local address and the interface that holds it.
struct LocalAddress {
  std::string interface;
  boost::asio::ip::address address;
};
// The addresses of `all` that both filters allow, in order.
std::vector<LocalAddress> gathering_addresses(const std::vector<LocalAddress>& all, bool stun_configured);
// This host's addresses (getifaddrs), every one.
std::vector<LocalAddress> host_addresses();

// The relay-only check before a connection is built: with relay-only and no
// "turn:"/"turns:" URL, two lines on `console` and Transport "relay-only ICE
// but no usable TURN server configured (it has no relay to use)".
Status check_ice_policy(const std::vector<IceServer>& servers, bool relay_only,
                        const std::function<void(std::string_view)>& console);

}  // namespace qv::transports::webrtc
