/*
 * Encodes byte by byte with no knowledge of characters, and decodes in two steps: first the
 * escapes into raw bytes, then a UTF-8 repair of the whole.
 */
#include "core/domain/crypto/percent_encoding.h"

#include "core/domain/utf8.h"

namespace qv::crypto {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A signed char would make the shift below negative for bytes from 0x80. As unsigned, 0xC3
    // gives digits 12 and 3, "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>((hi << 4) | lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Repair waits until the end because one character may span several escapes, as in "%C3%A9".
  return to_valid_utf8(bytes);
}

}  // namespace qv::crypto
