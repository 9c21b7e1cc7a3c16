// PBKDF2 with HMAC-SHA256 (RFC 8018) through OpenSSL, for the share links'
// password keys. Thread-safe; slow by design (its cost is the iterations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::crypto {

// `length` bytes derived from `password` (its bytes as given) and `salt`.
SecretBytes pbkdf2_hmac_sha256(std::string_view password, ByteView salt, std::uint32_t iterations, std::size_t length);

}  // namespace qv::crypto
