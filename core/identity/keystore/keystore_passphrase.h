// The version 1 key: Argon2id over the key store passphrase setting. Slow
// (about 19 MiB and tens of milliseconds): call from a plain or blocking
// thread. The passphrase is a secret: never logged, never shown.
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/keystore/keystore_format.h"

namespace qv::identity {

// The setting QV_KEYSTORE_PASSPHRASE, or its default when unset or empty.
// Read at every call. Thread-safe as long as nobody changes the environment.
crypto::SecretBytes keystore_passphrase();

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes. Keystore "argon2: {}"
// when the library refuses.
Result<crypto::SecretBytes> keystore_passphrase_kdf(crypto::ByteView passphrase, const KeystoreSalt& salt);

}  // namespace qv::identity
