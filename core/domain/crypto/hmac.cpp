#include "core/domain/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "core/obs/fatal.h"

namespace qv::crypto {
namespace {

// OpenSSL frees its locks in an exit handler by default; a thread that still
// hashes while the process ends (a core's runtime ending on a thread of its
// own) would then lock freed memory. Asked before any other call, it keeps
// them: the process's end takes back the memory anyway.
[[maybe_unused]] const bool g_hmac_openssl_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

EVP_MAC* hmac_impl() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) fatal("OpenSSL has no HMAC");
    return m;
  }();
  return mac;
}

}  // namespace

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  // OpenSSL refuses a NULL key pointer even for length 0.
  static const std::uint8_t kEmpty = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_impl());
  if (ctx == nullptr) fatal("OpenSSL HMAC-SHA256 failed");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  Sha256Digest out;
  std::size_t len = 0;
  const bool ok = EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) fatal("OpenSSL HMAC-SHA256 failed");
  return out;
}

}  // namespace qv::crypto
