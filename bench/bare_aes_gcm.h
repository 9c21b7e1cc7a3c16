// The share benches' floor: one bare AES-256-GCM pass of OpenSSL over a
// buffer in 1 MiB chunks, each under its own nonce (the chunk number), into
// one chunk-sized output buffer.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace qv::bench {

inline void bare_aes_gcm_chunks(const unsigned char* key, const unsigned char* bytes, std::size_t size,
                                unsigned char* out) {
  constexpr std::size_t kMiB = 1024 * 1024;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (std::size_t at = 0, j = 0; at < size; at += kMiB, ++j) {
    unsigned char nonce[12] = {};
    nonce[11] = static_cast<unsigned char>(j);
    const int n = static_cast<int>(std::min(kMiB, size - at));
    int outl = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, out, &outl, bytes + at, n);
    EVP_EncryptFinal_ex(ctx, out + outl, &outl);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + n);
  }
  EVP_CIPHER_CTX_free(ctx);
}

}  // namespace qv::bench
