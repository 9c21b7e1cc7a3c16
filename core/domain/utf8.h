// UTF-8 checks for text that leaves the program as JSON: the front end and
// nlohmann's dump both require valid UTF-8, while error texts can carry bytes
// from files and peers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i],
// or 0 when none starts there. Allocates nothing, so writers that must not
// allocate (the crash path of the journals) can use it too. `i` < s.size().
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with each ill-formed subsequence replaced by U+FFFD (one replacement per
// maximal subpart, as Unicode recommends); valid input comes back unchanged.
std::string to_valid_utf8(std::string_view s);

}  // namespace qv
