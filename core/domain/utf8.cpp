/*
 * Validates, repairs, trims and splits UTF-8 text by stepping from one sequence to the next. A
 * positive result from `utf8_sequence_at` is the length of a good sequence and a negative one the
 * number of bad bytes. Trimming and splitting use `utf8_sequence_length`, where 0 marks a
 * malformed byte, which they keep as ordinary text. Their results are views into the input, so the
 * input must outlive them.
 */
#include "core/domain/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace qv {
namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Long lines are mostly ASCII: skip whole blocks, then words, without a
    // high bit.
#if defined(__SSE2__)
    while (i + 64 <= s.size()) {
      const auto* p = reinterpret_cast<const __m128i*>(s.data() + i);
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                       _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
      // The OR keeps a high bit found in any of the 64 bytes. `i` stays at the block's start,
      // leaving the word loop to narrow it down.
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
#endif
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // Needed when the loops above consume the whole text, as with 16 ASCII bytes, since there is
    // no sequence left at `i`.
    if (i >= s.size()) break;
    const int n = utf8_sequence_at(s, i);
    if (n < 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  // A first estimate only: a replacement takes three bytes, so replacing a single bad byte makes
  // the result two longer.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int n = utf8_sequence_at(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

namespace {

// The code point of the well-formed sequence of `len` bytes at `i`.
char32_t utf8_code_point_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = utf8_sequence_length(s, begin);
    if (n == 0 || !is_unicode_space(utf8_code_point_at(s, begin, n))) break;
    begin += n;
  }
  // Walk forward, remembering where the last non-space sequence ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    const std::size_t step = n == 0 ? 1 : n;
    if (n == 0 || !is_unicode_space(utf8_code_point_at(s, i, n))) end = i + step;
    i += step;
  }
  // For text that is all spaces both ends equal s.size(), giving an empty view.
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    const std::size_t step = n == 0 ? 1 : n;
    const bool space = n != 0 && is_unicode_space(utf8_code_point_at(s, i, n));
    // A piece is closed at the first space after it, so two spaces between "a" and "b" yield two
    // pieces and no empty one.
    if (space && in_piece) pieces.push_back(s.substr(start, i - start));
    if (!space && !in_piece) start = i;
    in_piece = !space;
    i += step;
  }
  if (in_piece) pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace qv
