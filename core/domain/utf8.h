// UTF-8 checks for text that leaves the program as JSON: the front end and
// nlohmann's dump both require valid UTF-8, while error texts can carry bytes
// from files and peers. The one place that says what well-formed UTF-8 is; the
// inline pieces allocate nothing, so the crash path may use them too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// At byte `i` of `s` (i < s.size()): the length (1 to 4) of the well-formed
// sequence that starts there, or, when there is none, the negated length of
// the maximal ill-formed subpart to replace (at least 1). Overlong forms,
// surrogates and code points above U+10FFFF are ill-formed.
constexpr int utf8_sequence_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong three-byte forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong four-byte forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + static_cast<std::size_t>(k) >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return len;
}

// The length of the well-formed sequence at byte `i`, or 0 when there is none.
constexpr std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  const int n = utf8_sequence_at(s, i);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// The offset of the first byte that starts no well-formed sequence, or npos
// when `s` is well-formed. Runs of ASCII are checked eight bytes at a time.
std::size_t first_invalid_utf8(std::string_view s);

// `s` with each ill-formed subsequence replaced by U+FFFD (one replacement per
// maximal subpart, as Unicode recommends); valid input comes back unchanged.
std::string to_valid_utf8(std::string_view s);

// `s` without the Unicode white space (White_Space property) at either end.
// Ill-formed bytes are not white space and stay.
std::string_view trim_unicode_space(std::string_view s);

// The pieces of `s` between runs of Unicode white space, empty pieces
// dropped. Ill-formed bytes are not white space and stay inside a piece.
std::vector<std::string_view> split_unicode_space(std::string_view s);

}  // namespace qv
