// Hexadecimal text forms of bytes: identifiers and digests are written in
// lower case. Pure functions, safe from any thread.
#pragma once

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

}  // namespace qv::crypto
