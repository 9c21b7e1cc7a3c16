// The plain notices the pair-state and BLE paths write to standard error
// besides the structured log ("[quorvane/pair-state] ...", "[quorvane/ble] ...").
// A sink is one call per line without its end; tests pass their own.
#pragma once

#include <functional>
#include <string_view>

namespace qv::pair_state {

inline constexpr std::string_view kPairStatePrefix = "[quorvane/pair-state] ";
inline constexpr std::string_view kBlePrefix = "[quorvane/ble] ";

using ConsoleSink = std::function<void(std::string_view line)>;

// Writes each line to standard error with its end, whole.
ConsoleSink stderr_console();

}  // namespace qv::pair_state
