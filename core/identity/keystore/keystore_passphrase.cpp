/*
 * Supplies the version 1 key in two steps: fetch the passphrase, then stretch it with the file's
 * salt.
 */
#include "core/identity/keystore/keystore_passphrase.h"

#include <cstdlib>
#include <cstring>

#include "core/domain/crypto/argon2id.h"
#include "core/identity/keystore/keystore_names.h"

namespace qv::identity {

crypto::SecretBytes keystore_passphrase() {
  const char* v = std::getenv(names::kKeystorePassphraseEnv);
  if (v != nullptr && *v != '\0')
    return crypto::SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(v), std::strlen(v)});
  return crypto::SecretBytes::copy_of(crypto::as_bytes(names::kDefaultKeystorePassphrase));
}

Result<crypto::SecretBytes> keystore_passphrase_kdf(crypto::ByteView passphrase, const KeystoreSalt& salt) {
  // The file does not record these costs, so changing either one derives a different key and
  // existing version 1 files no longer open.
  auto key = crypto::argon2id_derive_32(passphrase, salt, crypto::Argon2idParams{.passes = 2, .memory_kib = 19456});
  if (!key) return fail(ErrorKind::Keystore, "argon2: " + key.error().text);
  return key;
}

}  // namespace qv::identity
