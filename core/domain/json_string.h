// The one escaping of text inside JSON strings, shared by every JSON writer of
// the program (canonical JSON, the compact object writer, control lines, the
// journal lines). All of them escape alike: the quotation mark and the
// backslash with a backslash, U+0008, U+0009, U+000A, U+000C and U+000D as \b
// \t \n \f \r, every other character below U+0020 as "\u00" and two lower-case
// hexadecimal digits; everything else is written as its bytes. They differ only
// in what the style below names.
//
// Header-only and allocation-free (beyond what the sink does), so the crash path
// can write into a fixed buffer with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/domain/utf8.h"

namespace qv {

// What a writer does with bytes that are not well-formed UTF-8.
enum class BadUtf8 : std::uint8_t {
  Keep,     // write them as they are held
  Replace,  // write U+FFFD for each maximal ill-formed subpart
  Stop,     // write nothing from the first one on; the caller reports it
};

struct JsonStringStyle {
  BadUtf8 bad_utf8 = BadUtf8::Replace;
  // U+2028 and U+2029 (which end lines in JavaScript) as "\u2028" and "\u2029".
  bool escape_line_separators = false;
};

// Whether some byte of the eight in `word` (in memory order, any byte order)
// is one a JSON string cannot carry as it is: the quotation mark, the
// backslash, a byte below 0x20, or one above 0x7F, which starts a UTF-8
// sequence to check. Long runs of plain text are skipped a word at a time.
constexpr bool word_ends_plain_json_run(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  const bool below_space = ((word - 0x20 * kOnes) & ~word & kHighs) != 0;
  return (word & kHighs) != 0 || below_space || has_zero(word ^ ('"' * kOnes)) || has_zero(word ^ ('\\' * kOnes));
}

// From index `i` of `s`: the index of the first eight-byte word that holds a
// byte word_ends_plain_json_run names, or of the few last bytes that fill no
// word.
inline std::size_t skip_plain_json_words(std::string_view s, std::size_t i) {
  while (s.size() - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word_ends_plain_json_run(word)) break;
    i += 8;
  }
  return i;
}

// Appends the escaped text of `s`, without the surrounding quotation marks, to
// `out` (anything with append(std::string_view)). Returns the offset of the
// first ill-formed byte when the style says Stop and there is one, else npos.
template <class Sink>
std::size_t append_json_escaped(Sink& out, std::string_view s, JsonStringStyle style = {}) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  auto flush = [&](std::size_t end) {
    if (end > plain) out.append(s.substr(plain, end - plain));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    i = skip_plain_json_words(s, i);
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const int n = style.bad_utf8 == BadUtf8::Keep && !style.escape_line_separators ? 1 : utf8_sequence_at(s, i);
      if (n > 0) {
        if (style.escape_line_separators && n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
          flush(i);
          out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
          plain = i + 3;
        }
        i += static_cast<std::size_t>(n);
        continue;
      }
      switch (style.bad_utf8) {
        case BadUtf8::Keep:
          ++i;
          continue;
        case BadUtf8::Replace:
          flush(i);
          out.append("\xEF\xBF\xBD");
          i += static_cast<std::size_t>(-n);
          plain = i;
          continue;
        case BadUtf8::Stop:
          flush(i);
          return i;
      }
    }
    if (b >= 0x20 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    flush(i);
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(std::string_view(esc, 6));
      }
    }
    plain = ++i;
  }
  flush(i);
  return std::string_view::npos;
}

}  // namespace qv
