// Hexadecimal text forms of bytes: identifiers and digests are written in
// lower case. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::crypto {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(ByteView bytes);

// Decodes hexadecimal digits of either case. Fails with Protocol and a short
// description ("odd length", "invalid hex digit at offset 3").
Result<Bytes> hex_decode(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The N bytes that `text` spells in hexadecimal, or nothing when it is not
// hexadecimal or spells another number of bytes.
// Allocates nothing, so routers may call it once per message.
template <std::size_t N>
std::optional<ByteArray<N>> hex_decode_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  ByteArray<N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

// hex_decode_array into `out`, which a failure leaves as it was; false then.
template <std::size_t N>
bool hex_decode_into(std::string_view text, ByteArray<N>& out) {
  auto bytes = hex_decode_array<N>(text);
  if (!bytes) return false;
  out = *bytes;
  return true;
}

}  // namespace qv::crypto
