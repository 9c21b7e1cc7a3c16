/*
 * Runs the extract and expand steps of HKDF-SHA256 through one helper that builds OpenSSL's
 * parameter list and reports success as a bool. The public functions turn a failure into the end
 * of the process, so callers have no error to handle. The fetched algorithm is shared by all runs,
 * while each run has a context of its own.
 */
#include "core/domain/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string_view>

#include "core/obs/fatal.h"

namespace qv::crypto {
namespace {

// Fetched on the first call and kept for the life of the process; the static initializer runs once
// even when threads race to it.
EVP_KDF* hkdf_impl() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) fatal("OpenSSL has no HKDF");
    return k;
  }();
  return kdf;
}

// OpenSSL refuses NULL octet-string parameters even for length 0.
void* octets(ByteView b) {
  // Only its address matters: it is passed with length 0, so the byte is not read.
  static std::uint8_t empty = 0;
  return b.empty() ? &empty : const_cast<std::uint8_t*>(b.data());
}

// One EVP_KDF run; false on any OpenSSL failure.
bool run_hkdf(int mode, ByteView key, std::optional<ByteView> salt, std::optional<ByteView> info,
              std::span<std::uint8_t> out) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_impl());
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  // Room for the fullest list: digest, mode, key, salt, info and the end marker.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The parameters hold pointers, not copies, so mode, digest and the caller's views must stay
  // alive until the derive call returns.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(key), key.size());
  if (salt) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(*salt), salt->size());
  // Leaving out an empty info changes nothing, since RFC 5869 defaults it to the empty string.
  if (info && !info->empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(*info), info->size());
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

SecretBytes hkdf_sha256_extract(std::optional<ByteView> salt, ByteView ikm) {
  static const ByteArray<kSha256Size> kZeroSalt{};
  SecretBytes prk(kSha256Size);
  const ByteView s = salt ? *salt : ByteView(kZeroSalt);
  // An empty salt means the same as no salt (RFC 5869 pads the HMAC key with zeros).
  if (!run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, s.empty() ? ByteView(kZeroSalt) : s, std::nullopt,
                prk.mutable_view()))
    fatal("HKDF-SHA256-Extract failed");
  return prk;
}

SecretBytes hkdf_sha256_expand(KeyView prk, ByteView info, std::size_t length) {
  // Expand numbers its 32-byte blocks with a single byte, starting at 1, which caps the output at
  // 255 * 32 = 8160 bytes.
  if (length == 0 || length > kHkdfMaxOutput) fatal("HKDF-SHA256-Expand length out of range");
  SecretBytes okm(length);
  if (!run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, std::nullopt, info, okm.mutable_view()))
    fatal("a 32-byte PRK is valid for HKDF-SHA256-Expand");
  return okm;
}

SecretBytes hkdf_expand_32(KeyView prk, ByteView info) { return hkdf_sha256_expand(prk, info, kKeySize); }

}  // namespace qv::crypto
