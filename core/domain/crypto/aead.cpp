#include "core/domain/crypto/aead.h"

#include <sodium.h>

#include "core/domain/crypto/local_copy_internal.h"
#include "core/domain/crypto/sodium_internal.h"
#include "core/obs/fatal.h"

namespace qv::crypto {
namespace {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagSize);

const std::uint8_t* ptr(ByteView b) {
  static const std::uint8_t empty = 0;
  return b.empty() ? &empty : b.data();
}

// Decrypts into `out` (ciphertext size - 16 bytes); false when the tag fails.
bool open_into(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad, std::uint8_t* out) {
  detail::ensure_sodium();
  if (ciphertext.size() < kTagSize) return false;
  const detail::WipedBuffer<kKeySize> k(key);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                   ptr(aad), aad.size(), nonce.data(), k.data()) == 0;
}

}  // namespace

Bytes aead_seal(KeyView key, const AeadNonce& nonce, ByteView plaintext, ByteView aad) {
  detail::ensure_sodium();
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX)
    fatal("ChaCha20-Poly1305 encryption is infallible for in-bounds plaintext");
  Bytes out(plaintext.size() + kTagSize);
  const detail::WipedBuffer<kKeySize> k(key);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, ptr(plaintext), plaintext.size(), ptr(aad),
                                                aad.size(), nullptr, nonce.data(), k.data()) != 0 ||
      len != out.size())
    fatal("ChaCha20-Poly1305 encryption is infallible for in-bounds plaintext");
  return out;
}

std::optional<Bytes> aead_open_raw(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad) {
  if (ciphertext.size() < kTagSize) return std::nullopt;
  Bytes out(ciphertext.size() - kTagSize);
  // A zero-length plaintext still needs a valid output pointer.
  std::uint8_t empty = 0;
  if (!open_into(key, nonce, ciphertext, aad, out.empty() ? &empty : out.data())) return std::nullopt;
  return out;
}

std::optional<SecretBytes> aead_open_secret(KeyView key, const AeadNonce& nonce, ByteView ciphertext,
                                            ByteView aad) {
  if (ciphertext.size() < kTagSize) return std::nullopt;
  SecretBytes out(ciphertext.size() - kTagSize);
  std::uint8_t empty = 0;
  if (!open_into(key, nonce, ciphertext, aad, out.empty() ? &empty : out.mutable_view().data()))
    return std::nullopt;
  return out;
}

Result<Bytes> aead_open(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad) {
  auto plain = aead_open_raw(key, nonce, ciphertext, aad);
  if (!plain) return fail(ErrorKind::VerificationFailed, "AEAD open failed");
  return std::move(*plain);
}

}  // namespace qv::crypto
