// Percent-encoding of the text fields of nearby codes (names, addresses,
// device types). The writer is strict, the reader lenient: a code typed or
// mangled by another program still yields a readable name.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::crypto {

// Keeps the unreserved characters A-Z, a-z, 0-9, "-", ".", "_" and "~"; every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Turns "%" followed by two hexadecimal digits (either case) into that byte and
// keeps any other "%" as it is; "+" stays a plus sign. The decoded bytes are
// read as UTF-8, each ill-formed sequence replaced by U+FFFD, so the result is
// always valid UTF-8. Never fails.
std::string percent_decode_lossy(std::string_view text);

}  // namespace qv::crypto
