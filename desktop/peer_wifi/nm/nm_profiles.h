// The connection profiles the NetworkManager adapter hands to
// AddAndActivateConnection2, and the address checks of a group.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::desktop {

struct NmProfile {
  std::string id;    // kNmProfilePrefix + a formation number
  std::string ssid;
  std::string psk;   // empty: an open group
  bool access_point = false;
  std::string ipv4_method;  // "shared", "auto", "manual" or "disabled"
  std::optional<std::string> ipv4_address;  // with "manual", on a /24
  std::string ipv6_method;  // "ignore" or "link-local"
};

// The a{sa{sv}} settings of `p` (a floating reference).
GVariant* nm_profile_settings(const NmProfile& p);

// One address NetworkManager lists on an IP configuration.
struct NmAddress {
  std::string address;
  std::uint32_t prefix = 0;
};
// The entries of an "AddressData" value (aa{sv}); others are skipped.
std::vector<NmAddress> nm_address_data(GVariant* value);

// Whether `address`/`prefix` contains `host` (both IPv4 or both IPv6).
bool prefix_contains(const NmAddress& address, const std::string& host);
bool is_ipv4(const std::string& text);
// An IPv6 address within fe80::/10.
bool is_link_local_ipv6(const std::string& text);

}  // namespace qv::desktop
