// The log target of the radio's events. Private to ble/actor.
#pragma once

#include <string>
#include <string_view>

namespace qv::ble::actor {

inline constexpr std::string_view kRadioTarget = "qv::wire::ble";

// An identifier cut to its first `n` characters for a log field.
inline std::string cut_id(std::string_view id, std::size_t n = 8) { return std::string(id.substr(0, n)); }

}  // namespace qv::ble::actor
