// Pieces shared by the two nearby code readers: query splitting, fixed-size
// base64url fields, decimal numbers and the clipping of quoted input in error
// texts. Private to this folder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::nearby::detail {

struct QuerySegment {
  std::string_view whole;  // the segment as written
  std::string_view key;    // up to the first "="
  std::string_view value;  // after the first "="
  bool has_value = false;  // false when the segment holds no "="
};

// The non-empty "&"-separated segments of `query`, in order.
std::vector<QuerySegment> split_query(std::string_view query);

// Decodes the base64url text of binary field `key` into exactly N bytes.
// Protocol "{key}: invalid base64url ({why})" or "{key}: expected {N} bytes, got {len}".
Result<crypto::Bytes> decode_field(std::string_view key, std::string_view text, std::size_t size);

template <std::size_t N>
Result<crypto::ByteArray<N>> decode_fixed_field(std::string_view key, std::string_view text) {
  auto bytes = decode_field(key, text, N);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  crypto::ByteArray<N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// An unsigned decimal number of at most `max`: an optional "+", then one or
// more ASCII digits and nothing else. The error is a short text ("no digits",
// "invalid digit", "number too large").
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max);

// The first `n` characters of `text` as valid UTF-8 (ill-formed bytes count as
// one U+FFFD each), for quoting outside input in an error text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace qv::nearby::detail
