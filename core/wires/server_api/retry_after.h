// The Retry-After header of a server reply, in whole seconds. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::wires {

// Longer waits are cut to one day.
inline constexpr std::uint32_t kRetryAfterMaxSecs = 86'400;

// The header's value (nullopt when the reply has none) read as seconds: only
// visible ASCII and tabs, trimmed of white space, decimal digits with one
// optional leading "+", fitting 32 bits unsigned; then capped at
// kRetryAfterMaxSecs. An HTTP date, a negative or fractional number, an empty
// value or an overflow gives nullopt.
std::optional<std::uint32_t> parse_retry_after(std::optional<std::string_view> value);

}  // namespace qv::wires
