// The text form identifiers, digests and tokens are written in on the wire:
// lower-case hexadecimal only, so one value has exactly one spelling.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::crypto {

// Every character is one of 0-9 a-f (an empty text is).
inline bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Exactly `n` lower-case hexadecimal characters.
inline bool is_lower_hex(std::string_view text, std::size_t n) { return text.size() == n && is_lower_hex(text); }

}  // namespace qv::crypto
