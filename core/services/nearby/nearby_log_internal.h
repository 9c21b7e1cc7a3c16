// The log target of the nearby service and how its log fields shorten ids.
#pragma once

#include <string>
#include <string_view>

namespace qv::nearby {

inline constexpr std::string_view kNearbyLog = "qv::svc::nearby";

// Device and peer ids in log fields: their first 16 characters.
inline std::string short_device(std::string_view id) { return std::string(id.substr(0, 16)); }
// Session ids in log fields: their first 12 characters.
inline std::string short_session(std::string_view id) { return std::string(id.substr(0, 12)); }

}  // namespace qv::nearby
