// What the nearby scan reports for a device heard on the LAN, and what the
// unified device registry upserts from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::discovery {

struct NearbyDevice {
  std::string device_id;               // 64 lowercase hex
  std::string display_name;            // the advert's "alias"
  std::string device_type;             // the advert's "orvNearby"."type"
  std::string advertised_tls_cert_fp;  // 64 lowercase hex
  std::string control_addr;            // the datagram's source IP with the control port
  std::optional<std::string> identity_token;  // 16 lowercase hex
  std::vector<std::string> friend_tokens;     // 16 or 120 lowercase hex, at most 32
  std::optional<std::string> os;              // android, ios, macos, windows, linux

  friend bool operator==(const NearbyDevice&, const NearbyDevice&) = default;
};

}  // namespace qv::discovery
