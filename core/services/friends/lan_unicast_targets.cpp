/*
 * Filters known device addresses down to those the LAN advert may be sent to directly. Each
 * candidate is parsed, reduced from IPv4-mapped IPv6 to plain IPv4, then tested by scope, by
 * subnet and against the addresses already kept. Order matters: the later tests rely on the
 * reduced form.
 */
#include "core/services/friends/lan_unicast_targets.h"

#include <algorithm>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/platform/net_bind/ip_scope.h"

namespace qv::friends {
namespace detail_lan_unicast_targets {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse_candidate(std::string_view text) {
  boost::system::error_code ec;
  // The whole text is tried first because a bare IPv6 address has colons of its own: cutting
  // "fd00::5" at the last one would leave "fd00:".
  auto a = ip::make_address(std::string(text), ec);
  if (!ec) return a;
  // A socket address: "[v6]:port" or "v4:port".
  std::string_view host = text;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[fd00::5]:53318" the closing bracket is at index 8, so seven characters from index 1
    // give "fd00::5".
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  a = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

bool scope_allowed(const ip::address& a) {
  switch (platform::classify_ip_scope(a)) {
    case platform::IpScope::Loopback:
    case platform::IpScope::LinkLocal:
    case platform::IpScope::UniqueLocal:
    case platform::IpScope::Private:
      return true;
    case platform::IpScope::Shared:
    case platform::IpScope::Other:
      return false;
  }
  return false;
}

bool same_subnet24(const ip::address_v4& a, const ip::address_v4& b) {
  const auto x = a.to_bytes();
  const auto y = b.to_bytes();
  return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
}

}  // namespace detail_lan_unicast_targets

std::vector<std::string> lan_unicast_targets(const std::vector<std::string>& candidates,
                                             const std::optional<std::string>& own_ipv4, std::size_t cap) {
  using namespace detail_lan_unicast_targets;
  std::optional<ip::address_v4> own;
  if (own_ipv4) {
    if (auto a = parse_candidate(*own_ipv4); a) {
      const auto u = platform::unmapped_ip(*a);
      // An own address that does not parse or is not IPv4 leaves this empty, which turns the
      // subnet test off just as an unknown address does.
      if (u.is_v4()) own = u.to_v4();
    }
  }
  std::vector<ip::address> kept;
  std::vector<std::string> out;
  for (const auto& text : candidates) {
    // Tested before each candidate is taken, so a cap of 0 gives an empty list.
    if (out.size() >= cap) break;
    auto parsed = parse_candidate(text);
    if (!parsed) continue;
    const auto a = platform::unmapped_ip(*parsed);
    if (!scope_allowed(a)) continue;
    if (own && a.is_v4() && !a.is_loopback() && !same_subnet24(a.to_v4(), *own)) continue;
    if (std::ranges::find(kept, a) != kept.end()) continue;
    kept.push_back(a);
    out.push_back(a.to_string());
  }
  return out;
}

}  // namespace qv::friends
