// Log targets of LAN discovery, frozen here so emitters and filters agree.
#pragma once

#include <string_view>

namespace qv::lan {

inline constexpr std::string_view kLanWireLogTarget = "qv::wire::lan";
// The fault handler logs on the discovery service's target, as its loops do.
inline constexpr std::string_view kDiscoveryLogTarget = "qv::svc::discovery";

}  // namespace qv::lan
