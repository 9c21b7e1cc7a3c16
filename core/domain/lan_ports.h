#pragma once
// The LAN ports and multicast group every device listens on. Services read
// them from here so that one process can host several devices in tests by
// passing other values where a constructor takes a port.
#include <cstdint>
#include <string_view>

namespace qv::lan {

// HTTPS data plane (TCP) and the nearby / account-lane adverts (UDP).
inline constexpr std::uint16_t kDataPort = 53317;
inline constexpr std::uint16_t kDiscoveryPort = 53317;
inline constexpr std::string_view kMulticastGroup = "224.0.0.167";
// The LAN control line a device advertises (TCP).
inline constexpr std::uint16_t kControlPort = 53318;
// Enrollment discovery (UDP).
inline constexpr std::uint16_t kEnrollmentDiscoveryPort = 53319;
// Quick-share code discovery (UDP).
inline constexpr std::uint16_t kQuickShareDiscoveryPort = 53320;

}  // namespace qv::lan
