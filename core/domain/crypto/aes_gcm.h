// AES-256-GCM (12-byte nonce, 16-byte tag appended, no associated data)
// through OpenSSL's EVP interface, for the share links, whose readers outside
// this program expect this cipher. The caller chooses the nonce. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::crypto {

inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;
using AesGcmNonce = ByteArray<kAesGcmNonceSize>;

// The ciphertext followed by the tag (plaintext length + 16 bytes) into `out`,
// which must hold exactly that many bytes (a wrong size ends the process).
void aes256gcm_seal_into(KeyView key, const AesGcmNonce& nonce, ByteView plaintext, std::span<std::uint8_t> out);
Bytes aes256gcm_seal(KeyView key, const AesGcmNonce& nonce, ByteView plaintext);

// The plaintext, or VerificationFailed "AES-GCM open failed" when the tag
// does not verify or the input is shorter than a tag.
Result<Bytes> aes256gcm_open(KeyView key, const AesGcmNonce& nonce, ByteView ciphertext);

}  // namespace qv::crypto
