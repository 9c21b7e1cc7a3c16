/*
 * Derives a 32-byte key from a password with libsodium's Argon2id, checking the limits first so
 * that a failure of the derivation itself can be reported as lack of memory.
 */
#include "core/domain/crypto/argon2id.h"

#include <sodium.h>

#include "core/domain/crypto/sodium_internal.h"

namespace qv::crypto {

// crypto_pwhash reads the salt through a bare pointer, so the span's fixed length must equal what
// it reads.
static_assert(crypto_pwhash_SALTBYTES == kArgon2SaltSize);

Result<SecretBytes> argon2id_derive_32(ByteView password, std::span<const std::uint8_t, kArgon2SaltSize> salt,
                                       Argon2idParams params) {
  detail::ensure_sodium();
  const unsigned long long ops = params.passes;
  // The cast comes first so the product is formed in size_t: 65536 KiB becomes 67108864 bytes.
  const std::size_t mem = static_cast<std::size_t>(params.memory_kib) * 1024;
  if (ops < crypto_pwhash_argon2id_OPSLIMIT_MIN || ops > crypto_pwhash_argon2id_OPSLIMIT_MAX ||
      mem < crypto_pwhash_argon2id_MEMLIMIT_MIN || mem > crypto_pwhash_argon2id_MEMLIMIT_MAX ||
      password.size() > crypto_pwhash_argon2id_PASSWD_MAX)
    return fail(ErrorKind::Internal, "parameters out of range");
  SecretBytes key(kKeySize);
  // An empty view may hold a null pointer, so a real byte stands in, with length 0.
  static const char empty = 0;
  const char* pw = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
  if (crypto_pwhash(key.mutable_view().data(), key.size(), pw, password.size(), salt.data(), ops, mem,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return fail(ErrorKind::Internal, "out of memory");
  return key;
}

}  // namespace qv::crypto
