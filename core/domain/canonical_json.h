// Canonical JSON: the one byte form of a JSON value that is signed or digested.
// No whitespace; object members sorted by key, bytewise on the UTF-8 form (a
// key that is a prefix of another first); integers as plain decimal; other
// numbers in their shortest round-trip decimal form; strings with a fixed
// escaping:
//   \b \t \n \f \r \" \\ as two-character escapes, U+2028 and U+2029 as
//   "\u2028" and "\u2029", every other character below U+0020 as "\u00XX" with
//   lower-case hex; everything else ("/", U+007F, all non-ASCII) as its bytes.
// Text that is not valid UTF-8 is written byte for byte as it is held.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv {

// Appends the canonical form of `value` to `out`. Cannot fail; deep values do
// not recurse on the call stack. A non-finite number (which JSON cannot hold)
// is written as null.
void write_canonical_json(const nlohmann::json& value, std::string& out);

// The canonical form of `value` as a new buffer.
std::string canonical_json(const nlohmann::json& value);

}  // namespace qv
