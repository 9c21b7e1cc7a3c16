#include "core/domain/crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <mutex>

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

// One context per direction, made with the cipher already bound, so a call
// only sets key and nonce; each thread keeps a pair for the free functions.
class ContextPair {
 public:
  ContextPair() : seal_(make(1)), open_(make(0)) {}
  ~ContextPair() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
  }
  ContextPair(const ContextPair&) = delete;
  ContextPair& operator=(const ContextPair&) = delete;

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

ContextPair& contexts() {
  thread_local ContextPair ctxs;
  return ctxs;
}

// One message through a context: keyed for it and overwritten with zeros at the
// end whichever way the call leaves, or, with no key, under the key the
// context already holds (AeadKey), where only the nonce is set.
class Message {
 public:
  Message(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const AeadNonce& nonce) : ctx_(ctx), keyed_(key != nullptr) {
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key, nonce.data(), -1) != 1) evp_failed();
  }
  ~Message() {
    if (keyed_) EVP_CipherInit_ex(ctx_, nullptr, nullptr, kZeroKey.data(), nullptr, -1);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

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
  bool keyed_;
};

// Sealing and opening in place are allowed; a partial overlap would read bytes
// already overwritten.
bool overlaps_badly(const std::uint8_t* in, std::size_t in_len, const std::uint8_t* out, std::size_t out_len) {
  if (in_len == 0 || out_len == 0 || in == out) return false;
  return in < out + out_len && out < in + in_len;
}

// Seals through an encrypting context, under `key` or, when null, the key the
// context holds.
void seal_message(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const AeadNonce& nonce, ByteView plaintext,
                  ByteView aad, std::span<std::uint8_t> out) {
  if (plaintext.size() > kMaxPlaintext) fatal("ChaCha20-Poly1305 encryption is infallible for in-bounds plaintext");
  if (out.size() != plaintext.size() + kTagSize) fatal("aead_seal_into: output is not plaintext + tag long");
  if (overlaps_badly(plaintext.data(), plaintext.size(), out.data(), out.size()))
    fatal("aead_seal_into: output partly overlaps the plaintext");
  Message msg(ctx, key, nonce);
  msg.add_aad(aad);
  msg.crypt(plaintext, out.data());
  std::uint8_t* tag = out.data() + plaintext.size();
  int outl = 0;
  if (EVP_EncryptFinal_ex(msg.ctx(), tag, &outl) != 1 || outl != 0 ||
      EVP_CIPHER_CTX_ctrl(msg.ctx(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
    evp_failed();
}

// Opens through a decrypting context, as seal_message.
bool open_message(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const AeadNonce& nonce, ByteView ciphertext,
                  ByteView aad, std::span<std::uint8_t> out) {
  if (ciphertext.size() < kTagSize) return false;
  const std::size_t len = ciphertext.size() - kTagSize;
  if (out.size() != len) fatal("aead_open_into: output is not ciphertext - tag long");
  if (overlaps_badly(ciphertext.data(), ciphertext.size(), out.data(), out.size()))
    fatal("aead_open_into: output partly overlaps the ciphertext");
  // The tag is copied first: opening in place may not overwrite it, but the
  // context wants writable bytes.
  ByteArray<kTagSize> tag{};
  std::copy_n(ciphertext.data() + len, kTagSize, tag.begin());
  bool ok = false;
  {
    Message msg(ctx, key, nonce);
    msg.add_aad(aad);
    msg.crypt(ciphertext.first(len), out.data());
    int outl = 0;
    std::uint8_t none = 0;
    if (EVP_CIPHER_CTX_ctrl(msg.ctx(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
      evp_failed();
    ok = EVP_DecryptFinal_ex(msg.ctx(), &none, &outl) == 1;
  }
  if (!ok) secure_zero(out);
  return ok;
}

}  // namespace detail_aead_evp

namespace aead_evp = detail_aead_evp;

void aead_seal_into(KeyView key, const AeadNonce& nonce, ByteView plaintext, ByteView aad,
                    std::span<std::uint8_t> out) {
  aead_evp::seal_message(aead_evp::contexts().seal(), key.data(), nonce, plaintext, aad, out);
}

bool aead_open_into(KeyView key, const AeadNonce& nonce, ByteView ciphertext, ByteView aad,
                    std::span<std::uint8_t> out) {
  return aead_evp::open_message(aead_evp::contexts().open(), key.data(), nonce, ciphertext, aad, out);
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

struct AeadKey::Contexts {
  std::mutex seal_lock;
  aead_evp::ContextPair ctxs;
  std::mutex open_lock;
};

AeadKey::AeadKey(KeyView key) : contexts_(std::make_unique<Contexts>()) {
  if (EVP_CipherInit_ex(contexts_->ctxs.seal(), nullptr, nullptr, key.data(), nullptr, -1) != 1 ||
      EVP_CipherInit_ex(contexts_->ctxs.open(), nullptr, nullptr, key.data(), nullptr, -1) != 1)
    aead_evp::evp_failed();
}

AeadKey::~AeadKey() {
  EVP_CipherInit_ex(contexts_->ctxs.seal(), nullptr, nullptr, aead_evp::kZeroKey.data(), nullptr, -1);
  EVP_CipherInit_ex(contexts_->ctxs.open(), nullptr, nullptr, aead_evp::kZeroKey.data(), nullptr, -1);
}

void AeadKey::seal_into(const AeadNonce& nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) const {
  const std::lock_guard lock(contexts_->seal_lock);
  aead_evp::seal_message(contexts_->ctxs.seal(), nullptr, nonce, plaintext, aad, out);
}

bool AeadKey::open_into(const AeadNonce& nonce, ByteView ciphertext, ByteView aad,
                        std::span<std::uint8_t> out) const {
  const std::lock_guard lock(contexts_->open_lock);
  return aead_evp::open_message(contexts_->ctxs.open(), nullptr, nonce, ciphertext, aad, out);
}

std::optional<Bytes> AeadKey::open_raw(const AeadNonce& nonce, ByteView ciphertext, ByteView aad) const {
  if (ciphertext.size() < kTagSize) return std::nullopt;
  Bytes out(ciphertext.size() - kTagSize);
  if (!open_into(nonce, ciphertext, aad, out)) return std::nullopt;
  return out;
}

}  // namespace qv::crypto
