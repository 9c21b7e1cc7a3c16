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

// The N bytes that `text` spells in hexadecimal, or nothing when it is not
// hexadecimal or spells another number of bytes.
template <std::size_t N>
std::optional<ByteArray<N>> hex_decode_array(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  ByteArray<N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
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
