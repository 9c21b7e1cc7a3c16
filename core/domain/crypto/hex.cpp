/*
 * Converts bytes to hexadecimal text and back, high digit first; the decoder stops at the first
 * bad digit and names its offset.
 */
#include "core/domain/crypto/hex.h"

#include <string>

namespace qv::crypto {
std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  // An even length also keeps i / 2 within the output below.
  if (text.size() % 2 != 0) return fail(ErrorKind::Protocol, "odd length");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = hex_digit_value(text[i]);
    if (v < 0) return fail(ErrorKind::Protocol, "invalid hex digit at offset " + std::to_string(i));
    // The even digit sets the byte and the odd one fills its low half: "a7" stores 0xa0, then
    // 0xa7.
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
  }
  return out;
}

}  // namespace qv::crypto
