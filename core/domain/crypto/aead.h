// ChaCha20-Poly1305 (RFC 8439, the IETF form with a 12-byte nonce) through
// libsodium. The caller chooses the nonce; these wrappers never draw one. Each
// wrapper copies the key for the primitive and wipes the copy before it returns.
// Thread-safe.
#pragma once

#include <optional>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::crypto {

// The ciphertext followed by the 16-byte tag (plaintext length + 16 bytes).
// Never fails for a plaintext the core can hold in memory.
Bytes aead_seal(KeyView key, const AeadNonce& nonce, ByteView plaintext, ByteView aad);

// The plaintext, or VerificationFailed "AEAD open failed" when the tag does not
// verify (wrong key, nonce, associated data or bytes, or fewer than 16 bytes).
Result<Bytes> aead_open(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad);

// The same decryption with no error detail, for callers that report a failure
// in their own words.
std::optional<Bytes> aead_open_raw(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad);

// As aead_open_raw, for plaintexts that are themselves secrets (key store
// contents): the plaintext never sits in memory that is not wiped.
std::optional<SecretBytes> aead_open_secret(KeyView key, const AeadNonce& nonce, ByteView ciphertext,
                                            ByteView aad);

}  // namespace qv::crypto
