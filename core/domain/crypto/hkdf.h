// HKDF with SHA-256 (RFC 5869) through OpenSSL's EVP_KDF, as its two steps.
// Derivations that start from key material run extract, then expand with
// their info text. Outputs are secrets.
#pragma once

#include <cstddef>
#include <optional>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::crypto {

inline constexpr std::size_t kHkdfMaxOutput = 255 * kSha256Size;

// HKDF-Extract: the 32-byte PRK. Without a salt, 32 zero bytes are the salt.
// Never fails.
SecretBytes hkdf_sha256_extract(std::optional<ByteView> salt, ByteView ikm);

// HKDF-Expand of a 32-byte PRK to 32 bytes. Never fails.
SecretBytes hkdf_expand_32(KeyView prk, ByteView info);

// HKDF-Expand to `length` bytes (1 to kHkdfMaxOutput; any other length is a
// programming error and ends the process).
SecretBytes hkdf_sha256_expand(KeyView prk, ByteView info, std::size_t length);

}  // namespace qv::crypto
