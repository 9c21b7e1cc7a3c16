// The control line over TCP: UTF-8 text ended by one line feed (0x0A), one
// message per line, nothing else on the stream (no header, length or
// checksum). A receiver drops exactly one carriage return before the line
// feed. A line holds at most kMaxControlLineBytes bytes before its line feed,
// a final carriage return included.
#pragma once

#include <cstddef>

namespace qv::wires::lan {

inline constexpr std::size_t kMaxControlLineBytes = 262'144;
inline constexpr char kControlLineEnd = '\n';

}  // namespace qv::wires::lan
