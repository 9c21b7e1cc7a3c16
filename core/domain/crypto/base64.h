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

#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::crypto {

std::string base64_encode(ByteView bytes);
Result<Bytes> base64_decode(std::string_view text);

std::string base64url_encode(ByteView bytes);
Result<Bytes> base64url_decode(std::string_view text);

}  // namespace qv::crypto
