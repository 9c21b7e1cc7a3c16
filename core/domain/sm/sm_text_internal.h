// Small text helpers private to the state tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::sm::detail {

// The first `max_chars` characters of a UTF-8 text, never splitting a
// multi-byte character (a stray continuation byte stays with the character
// before it).
inline std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool continuation = (byte & 0xC0) == 0x80;
    if (!continuation) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace qv::sm::detail
