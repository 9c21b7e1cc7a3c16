// Base64 (RFC 4648) in the two forms the core uses, with strict decoders: a
// text has exactly one byte string and one text form, so signatures and
// frames cannot be re-encoded into a second accepted spelling.
//
// - Standard: alphabet "+" and "/", "=" padding to a multiple of 4 characters.
//   Byte fields of JSON and signatures.
// - URL-safe: alphabet "-" and "_", no padding. Control seal frames and nearby
//   codes.
//
// Both decoders refuse any character outside the alphabet (whitespace too),
// padding that is missing, misplaced or present where none belongs, a length
// no encoder produces, and non-zero bits after the last full byte. Failures are
// Protocol with a short description for the caller's message. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::crypto {

std::string base64_encode(ByteView bytes);
Result<Bytes> base64_decode(std::string_view text);
// Without allocating: whether base64_decode(text) would give exactly
// out.size() bytes, which are then in `out` (on false it holds nothing useful).
bool base64_decode_exact(std::string_view text, std::span<std::uint8_t> out);

std::string base64url_encode(ByteView bytes);
Result<Bytes> base64url_decode(std::string_view text);

// Whether every character of `text` is of the URL-safe alphabet (the
// length and trailing bits are not judged).
bool is_base64url_text(std::string_view text);

// The bytes of base64url_decode(text), written over the text's own storage:
// for a received frame that is read once. On success `text` holds the bytes
// (then garbage) and the span views them; it lives as long as `text` is not
// changed. The same refusals as base64url_decode; on a refusal `text` may
// already be partly overwritten.
Result<std::span<const std::uint8_t>> base64url_decode_in_place(std::string& text);

// Without allocating: the number of bytes base64url_decode(text) would give,
// or nothing when it would fail.
std::optional<std::size_t> base64url_decoded_size(std::string_view text);
// Without allocating: the first out.size() bytes that base64url_decode(text)
// would give, when it would succeed with at least that many; false otherwise
// (`out` then holds nothing useful).
bool base64url_decode_prefix(std::string_view text, std::span<std::uint8_t> out);

}  // namespace qv::crypto
