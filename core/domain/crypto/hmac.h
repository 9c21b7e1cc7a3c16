// HMAC with SHA-256 (RFC 2104) through OpenSSL's EVP_MAC.
#pragma once

#include "core/domain/crypto/bytes.h"

namespace qv::crypto {

// The 32-byte HMAC-SHA256 tag of `data` under `key` (any length). Never fails.
Sha256Digest hmac_sha256(ByteView key, ByteView data);

}  // namespace qv::crypto
