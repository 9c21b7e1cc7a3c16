#include "core/domain/crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "core/obs/fatal.h"

namespace qv::crypto {
namespace detail_aead_evp {

// RFC 8439's bound: the 32-bit block counter covers 2^32 - 1 blocks of 64 bytes
// after the one that makes the Poly1305 key.
constexpr std::uint64_t kMaxPlaintext = ((std::uint64_t{1} << 32) - 1) * 64;

// EVP's lengths are ints: longer inputs go through in pieces, which the stream
// cipher and the MAC treat as one input.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

constexpr ByteArray<kKeySize> kZeroKey{};

[[noreturn]] void evp_failed() { fatal("ChaCha20-Poly1305 through EVP failed on in-bounds input"); }

// One context per direction and thread, made on first use with the cipher
// already bound, so a call only sets key and nonce.
class ThreadContexts {
 public:
  ThreadContexts() : seal_(make(1)), open_(make(0)) {}
  ~ThreadContexts() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
  }
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;

  EVP_CIPHER_CTX* seal() { return seal_; }
  EVP_CIPHER_CTX* open() { return open_; }

 private:
  static EVP_CIPHER_CTX* make(int enc) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) != 1)
      evp_failed();
    return ctx;
  }

  EVP_CIPHER_CTX* seal_;
  EVP_CIPHER_CTX* open_;
};

ThreadContexts& contexts() {
  thread_local ThreadContexts ctxs;
  return ctxs;
}

// Keys the context for one message and replaces the key with zeros when the
// message is done, whichever way the call leaves.
class KeyedMessage {
 public:
  KeyedMessage(EVP_CIPHER_CTX* ctx, KeyView key, const AeadNonce& nonce) : ctx_(ctx) {
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nonce.data(), -1) != 1) evp_failed();
  }
  ~KeyedMessage() { EVP_CipherInit_ex(ctx_, nullptr, nullptr, kZeroKey.data(), nullptr, -1); }
  KeyedMessage(const KeyedMessage&) = delete;
  KeyedMessage& operator=(const KeyedMessage&) = delete;

  void add_aad(ByteView aad) {
    for (std::size_t at = 0; at < aad.size(); at += kMaxPiece) {
      const int n = static_cast<int>(std::min(kMaxPiece, aad.size() - at));
      int outl = 0;
      if (EVP_CipherUpdate(ctx_, nullptr, &outl, aad.data() + at, n) != 1) evp_failed();
    }
  }

  void crypt(ByteView in, std::uint8_t* out) {
    for (std::size_t at = 0; at < in.size(); at += kMaxPiece) {
      const int n = static_cast<int>(std::min(kMaxPiece, in.size() - at));
      int outl = 0;
      if (EVP_CipherUpdate(ctx_, out + at, &outl, in.data() + at, n) != 1 || outl != n) evp_failed();
    }
  }

  EVP_CIPHER_CTX* ctx() { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Sealing and opening in place are allowed; a partial overlap would read bytes
// already overwritten.
bool overlaps_badly(const std::uint8_t* in, std::size_t in_len, const std::uint8_t* out, std::size_t out_len) {
  if (in_len == 0 || out_len == 0 || in == out) return false;
  return in < out + out_len && out < in + in_len;
}

}  // namespace detail_aead_evp

namespace aead_evp = detail_aead_evp;

void aead_seal_into(KeyView key, const AeadNonce& nonce, ByteView plaintext, ByteView aad,
                    std::span<std::uint8_t> out) {
  if (plaintext.size() > aead_evp::kMaxPlaintext)
    fatal("ChaCha20-Poly1305 encryption is infallible for in-bounds plaintext");
  if (out.size() != plaintext.size() + kTagSize) fatal("aead_seal_into: output is not plaintext + tag long");
  if (aead_evp::overlaps_badly(plaintext.data(), plaintext.size(), out.data(), out.size()))
    fatal("aead_seal_into: output partly overlaps the plaintext");
  aead_evp::KeyedMessage msg(aead_evp::contexts().seal(), key, nonce);
  msg.add_aad(aad);
  msg.crypt(plaintext, out.data());
  std::uint8_t* tag = out.data() + plaintext.size();
  int outl = 0;
  if (EVP_EncryptFinal_ex(msg.ctx(), tag, &outl) != 1 || outl != 0 ||
      EVP_CIPHER_CTX_ctrl(msg.ctx(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
    aead_evp::evp_failed();
}

bool aead_open_into(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad,
                    std::span<std::uint8_t> out) {
  if (ciphertext.size() < kTagSize) return false;
  const std::size_t len = ciphertext.size() - kTagSize;
  if (out.size() != len) fatal("aead_open_into: output is not ciphertext - tag long");
  if (aead_evp::overlaps_badly(ciphertext.data(), ciphertext.size(), out.data(), out.size()))
    fatal("aead_open_into: output partly overlaps the ciphertext");
  // The tag is copied first: opening in place may not overwrite it, but the
  // context wants writable bytes.
  ByteArray<kTagSize> tag{};
  std::copy_n(ciphertext.data() + len, kTagSize, tag.begin());
  bool ok = false;
  {
    aead_evp::KeyedMessage msg(aead_evp::contexts().open(), key, nonce);
    msg.add_aad(aad);
    msg.crypt(ciphertext.first(len), out.data());
    int outl = 0;
    std::uint8_t none = 0;
    if (EVP_CIPHER_CTX_ctrl(msg.ctx(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
      aead_evp::evp_failed();
    ok = EVP_DecryptFinal_ex(msg.ctx(), &none, &outl) == 1;
  }
  if (!ok) secure_zero(out);
  return ok;
}

Bytes aead_seal(KeyView key, const AeadNonce& nonce, ByteView plaintext, ByteView aad) {
  if (plaintext.size() > aead_evp::kMaxPlaintext)
    fatal("ChaCha20-Poly1305 encryption is infallible for in-bounds plaintext");
  Bytes out(plaintext.size() + kTagSize);
  aead_seal_into(key, nonce, plaintext, aad, out);
  return out;
}

std::optional<Bytes> aead_open_raw(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad) {
  if (ciphertext.size() < kTagSize) return std::nullopt;
  Bytes out(ciphertext.size() - kTagSize);
  if (!aead_open_into(key, nonce, ciphertext, aad, out)) return std::nullopt;
  return out;
}

std::optional<SecretBytes> aead_open_secret(KeyView key, const AeadNonce& nonce, ByteView ciphertext,
                                            ByteView aad) {
  if (ciphertext.size() < kTagSize) return std::nullopt;
  SecretBytes out(ciphertext.size() - kTagSize);
  if (!aead_open_into(key, nonce, ciphertext, aad, out.mutable_view())) return std::nullopt;
  return out;
}

Result<Bytes> aead_open(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad) {
  auto plain = aead_open_raw(key, nonce, ciphertext, aad);
  if (!plain) return fail(ErrorKind::VerificationFailed, "AEAD open failed");
  return std::move(*plain);
}

}  // namespace qv::crypto
