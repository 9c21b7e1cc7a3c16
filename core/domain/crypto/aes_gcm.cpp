/*
 * Seals and opens whole messages with AES-256-GCM, using a fresh context for each call that its
 * owner frees on return. Both directions key the context, pass the text through in pieces and then
 * finish. Sealing reads the tag after finishing, while opening must supply it before, since
 * finishing is what compares it.
 */
#include "core/domain/crypto/aes_gcm.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <openssl/evp.h>

#include "core/obs/fatal.h"

namespace qv::crypto {
namespace aes_gcm_detail {

[[noreturn]] void gcm_failed() { fatal("AES-256-GCM through EVP failed on in-bounds input"); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// `enc` is 1 to encrypt and 0 to decrypt. EVP's default GCM nonce length is 12 bytes, the size of
// AesGcmNonce, so no length needs setting.
Ctx keyed(KeyView key, const AesGcmNonce& nonce, int enc) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), enc) != 1)
    gcm_failed();
  return ctx;
}

// EVP takes int lengths: a long input goes through in pieces.
void update(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  // 2^30 fits an int. An input of 2^30 + 5 bytes takes two calls, the second with n = 5.
  constexpr std::size_t kStep = 1u << 30;
  for (std::size_t at = 0; at < in.size(); at += kStep) {
    const int n = static_cast<int>(std::min(kStep, in.size() - at));
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out + at, &outl, in.data() + at, n) != 1 || outl != n) gcm_failed();
  }
}

}  // namespace aes_gcm_detail

void aes256gcm_seal_into(KeyView key, const AesGcmNonce& nonce, ByteView plaintext, std::span<std::uint8_t> out) {
  using namespace aes_gcm_detail;
  if (out.size() != plaintext.size() + kAesGcmTagSize) fatal("AES-GCM seal: output of the wrong size");
  auto ctx = keyed(key, nonce, 1);
  update(ctx.get(), plaintext, out.data());
  int outl = 0;
  // GCM has no padding, so finishing must add no bytes; it completes the tag, which can be read
  // only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &outl) != 1 || outl != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          out.data() + plaintext.size()) != 1)
    gcm_failed();
}

Bytes aes256gcm_seal(KeyView key, const AesGcmNonce& nonce, ByteView plaintext) {
  Bytes out(plaintext.size() + kAesGcmTagSize);
  aes256gcm_seal_into(key, nonce, plaintext, out);
  return out;
}

Result<Bytes> aes256gcm_open(KeyView key, const AesGcmNonce& nonce, ByteView ciphertext) {
  using namespace aes_gcm_detail;
  if (ciphertext.size() < kAesGcmTagSize) return std::unexpected(QvError(ErrorKind::VerificationFailed, "AES-GCM open failed"));
  const std::size_t n = ciphertext.size() - kAesGcmTagSize;
  Bytes out(n);
  auto ctx = keyed(key, nonce, 0);
  update(ctx.get(), ciphertext.first(n), out.data());
  // EVP takes the tag through a non-const pointer, and the ciphertext view is read-only.
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), ciphertext.end());
  int outl = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &outl) != 1) {
    // The text was decrypted before the tag was checked, so it is cleared before the buffer is
    // released.
    std::fill(out.begin(), out.end(), 0);
    return std::unexpected(QvError(ErrorKind::VerificationFailed, "AES-GCM open failed"));
  }
  return out;
}

}  // namespace qv::crypto
