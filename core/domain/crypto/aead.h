// ChaCha20-Poly1305 (RFC 8439, the IETF form with a 12-byte nonce) through
// OpenSSL's EVP interface. The caller chooses the nonce; these wrappers never
// draw one. Each thread keeps its own cipher contexts, so a call costs no
// context setup; the key is overwritten in the context before a call returns.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::crypto {

// The ciphertext followed by the 16-byte tag (plaintext length + 16 bytes).
// Never fails for a plaintext the core can hold in memory.
Bytes aead_seal(KeyView key, const AeadNonce& nonce, ByteView plaintext, ByteView aad);

// aead_seal into a caller's buffer of exactly plaintext length + 16 bytes,
// allocating nothing. `out` may begin where `plaintext` begins (sealing in
// place); any other overlap is a programming error, as is a wrong size, and
// ends the process.
void aead_seal_into(KeyView key, const AeadNonce& nonce, ByteView plaintext, ByteView aad,
                    std::span<std::uint8_t> out);

// The plaintext, or VerificationFailed "AEAD open failed" when the tag does not
// verify (wrong key, nonce, associated data or bytes, or fewer than 16 bytes).
Result<Bytes> aead_open(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad);

// Opens into a caller's buffer of exactly ciphertext length - 16 bytes,
// allocating nothing; false when the tag does not verify or the ciphertext is
// shorter than a tag. On false `out` holds zeros, never unverified plaintext.
// `out` may begin where `ciphertext` begins (opening in place). A buffer of the
// wrong size is a programming error and ends the process.
[[nodiscard]] bool aead_open_into(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad,
                                  std::span<std::uint8_t> out);

// The same decryption with no error detail, for callers that report a failure
// in their own words.
std::optional<Bytes> aead_open_raw(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad);

// As aead_open_raw, for plaintexts that are themselves secrets (key store
// contents): the plaintext never sits in memory that is not wiped.
std::optional<SecretBytes> aead_open_secret(KeyView key, const AeadNonce& nonce, ByteView ciphertext,
                                            ByteView aad);

// One key bound once into cipher contexts of its own, for a holder that seals
// or opens many short messages under the same key (a control line's session
// key): a call sets only the nonce, where the free functions above set the key
// and overwrite it on every call, which costs about as much as sealing a
// 200-byte line. The key stays in the contexts exactly as long as this object
// and is overwritten with zeros when it goes. The same bytes and refusals as
// the free functions. Thread-safe: each direction's context is used under its
// own lock.
class AeadKey {
 public:
  explicit AeadKey(KeyView key);
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  // As aead_seal_into.
  void seal_into(const AeadNonce& nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) const;
  // As aead_open_into.
  [[nodiscard]] bool open_into(const AeadNonce& nonce, ByteView ciphertext, ByteView aad,
                               std::span<std::uint8_t> out) const;
  // As aead_open_raw.
  std::optional<Bytes> open_raw(const AeadNonce& nonce, ByteView ciphertext, ByteView aad) const;

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace qv::crypto
