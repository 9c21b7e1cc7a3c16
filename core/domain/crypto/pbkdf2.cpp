/*
 * Derives a password key with OpenSSL into a buffer that is a SecretBytes from the start, and
 * treats every failure as fatal, so callers have no error to handle.
 */
#include "core/domain/crypto/pbkdf2.h"

#include <limits>

#include <openssl/evp.h>

#include "core/obs/fatal.h"

namespace qv::crypto {

SecretBytes pbkdf2_hmac_sha256(std::string_view password, ByteView salt, std::uint32_t iterations, std::size_t length) {
  SecretBytes out(length);
  // OpenSSL takes these sizes as int. The range checks come first and short-circuit, so no cast
  // can change a value. The call returns 1 on success.
  if (password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      salt.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      iterations > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      length > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                        out.mutable_view().data()) != 1)
    fatal("PBKDF2-HMAC-SHA256 through OpenSSL failed");
  return out;
}

}  // namespace qv::crypto
