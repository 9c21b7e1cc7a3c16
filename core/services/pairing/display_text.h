// The peer's name and device type as this device shows and stores them: no
// control, bidirectional-override or white-space characters except single
// spaces between words, at most 40 characters. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qv::pairing {

inline constexpr std::size_t kDisplayTextMaxChars = 40;

// Ill-formed UTF-8 counts as one U+FFFD per bad subpart.
std::string sanitize_display_text(std::string_view text);

}  // namespace qv::pairing
