// A strict reader of one JSON text into nlohmann::json, for input that did not
// come from this process: records whose meaning would change with a repeated
// member, and texts a peer or a server could nest deeply enough to exhaust a
// stack. Unlike nlohmann's own parser it refuses duplicate object keys (the
// DOM parser silently keeps the last) and bounds nesting. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv {

inline constexpr std::size_t kStrictJsonMaxDepth = 128;

// Reads `text` as exactly one JSON value; only whitespace may surround it.
// Arrays and objects may nest `max_depth` levels deep (a scalar at the top is
// depth 0, `[1]` depth 1). On failure, a short description of the fault:
// nlohmann's syntax error with its position, "duplicate key {}", or
// "nesting deeper than {} levels".
std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text,
                                                             std::size_t max_depth = kStrictJsonMaxDepth);

}  // namespace qv
