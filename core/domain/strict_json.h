// A strict reader of one JSON text into nlohmann::json, for input that did not
// come from this process: records whose meaning would change with a repeated
// member, and texts a peer or a server could nest deeply enough to exhaust a
// stack. Unlike nlohmann's own parser it refuses duplicate object keys (the
// DOM parser silently keeps the last) and bounds nesting. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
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

// Where parse_strict_json_each finds the array it hands out element by
// element: the member `key` of a top-level object, or the value at `position`
// of a top-level array (the two forms of a record json_record reads).
struct StrictJsonArraySlot {
  std::string_view key;
  std::size_t position = 0;
};

// As parse_strict_json, with the same rules and the same faults, for texts
// whose bulk is one long array: each element of the array at `slot` is built
// on its own, handed to `each` and let go before the next is read, so memory
// holds the skeleton and one element rather than a tree of the whole text.
// Nesting is counted from the top of the text, as if the element were in
// place. In the returned value that array is left empty. `each` sees the
// elements as they are read: a fault later in the text still fails the
// parse after it has seen the earlier ones.
std::expected<nlohmann::json, std::string> parse_strict_json_each(std::string_view text, StrictJsonArraySlot slot,
                                                                  const std::function<void(nlohmann::json&&)>& each,
                                                                  std::size_t max_depth = kStrictJsonMaxDepth);

}  // namespace qv
