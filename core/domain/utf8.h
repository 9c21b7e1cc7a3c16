// UTF-8 checks for text that leaves the program as JSON: the front end and
// nlohmann's dump both require valid UTF-8, while error texts can carry bytes
// from files and peers.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with each ill-formed subsequence replaced by U+FFFD (one replacement per
// maximal subpart, as Unicode recommends); valid input comes back unchanged.
std::string to_valid_utf8(std::string_view s);

}  // namespace qv
