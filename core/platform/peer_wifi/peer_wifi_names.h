// Names the peer Wi-Fi port writes into the log and gives its locks, frozen
// here so emitters, filters and readers agree.
#pragma once

#include <string_view>

namespace qv::platform {

inline constexpr std::string_view kPeerWifiLogTarget = "qv::svc::peer_wifi";
inline constexpr std::string_view kAdapterReportedMessage = "the adapter reported a link state";

inline constexpr std::string_view kPeerWifiRegistryLock = "peer wifi registry lock";
inline constexpr std::string_view kAwdlRegistryLock = "awdl registry lock";

}  // namespace qv::platform
