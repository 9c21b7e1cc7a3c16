// Scrubbing of journal texts: network and hardware addresses are masked, long
// hexadecimal identifiers shortened and the whole text capped, so that the
// journal files a user may share carry no addresses or full device ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::obs {

inline constexpr std::size_t kScrubCapChars = 600;

// 1. Runs of 0-9 a-f A-F ":" "." that stand alone (the characters around them
//    are neither letters, digits, "-" nor "_") are masked: "a.b.c.d:port" becomes
//    "<ip>:port", a dotted quad "<ip>", colon forms of IPv6 and MAC addresses
//    "<addr>"; versions, clock times and the like stay.
// 2. Hex runs of 16 bytes or more become their first 8 characters and "…".
// 3. More than 600 characters are cut to 600 and "…".
std::string scrub_journal_text(std::string_view text);

// The same, replacing the contents of `out` (keeps its buffer).
void scrub_journal_text_into(std::string& out, std::string_view text);

}  // namespace qv::obs
