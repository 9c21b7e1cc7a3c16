// Log targets of the platform area, frozen here so emitters and filters agree.
#pragma once

#include <string_view>

namespace qv::platform {

inline constexpr std::string_view kNetBindLogTarget = "qv::platform::net_bind";
inline constexpr std::string_view kPosixLogTarget = "qv::platform::posix";

}  // namespace qv::platform
