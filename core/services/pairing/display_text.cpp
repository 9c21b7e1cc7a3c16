/*
 * Rebuilds the text one code point at a time: decode_at yields the value, is_dropped judges it,
 * and runs of dropped characters shrink to one space.
 */
#include "core/services/pairing/display_text.h"

#include <cstdint>

#include "core/domain/utf8.h"

namespace qv::pairing {
namespace detail_display_text {

// `len` must come from a sequence already found well formed, as nothing is checked here. For C3
// A9, (0xC3 & 0x1F) << 6 is 0xC0 and 0xA9 & 0x3F is 0x29, giving 0xE9.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_dropped(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace detail_display_text

std::string sanitize_display_text(std::string_view text) {
  using namespace detail_display_text;
  std::string out;
  std::size_t written = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size() && written < kDisplayTextMaxChars;) {
    const int n = utf8_sequence_at(text, i);
    std::string_view piece;
    char32_t c = 0xFFFD;
    if (n > 0) {
      piece = text.substr(i, std::size_t(n));
      c = decode_at(text, i, std::size_t(n));
      i += std::size_t(n);
    } else {
      piece = "\xEF\xBF\xBD";
      // A negative result gives the length of the bad part, which is stepped over whole.
      i += std::size_t(-n);
    }
    if (is_dropped(c)) {
      // The space is written when a kept character follows, so leading and trailing runs vanish. A
      // control character inside a word also splits it in two.
      pending_space = written > 0;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++written == kDisplayTextMaxChars) break;
    }
    out.append(piece);
    ++written;
  }
  return out;
}

}  // namespace qv::pairing
