// Names the BLE wire codecs log under.
#pragma once

#include <string_view>

namespace qv::wires {

inline constexpr std::string_view kBleWireTarget = "qv::wire::ble";

}  // namespace qv::wires
