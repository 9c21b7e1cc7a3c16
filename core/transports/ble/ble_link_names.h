// Log targets of the BLE link, frozen here so emitters and filters agree.
#pragma once

#include <string>
#include <string_view>

namespace qv::ble {

inline constexpr std::string_view kLinkLog = "qv::transport::ble";
inline constexpr std::string_view kWireLog = "qv::wire::ble";

// The first `n` bytes of an identifier, as log fields carry it.
inline std::string cut(std::string_view id, std::size_t n) { return std::string(id.substr(0, n)); }

}  // namespace qv::ble
