// The X25519 keys a mailbox envelope is sealed to, and the secrets a device
// offers to open one. An own-device item is sealed to the key the device
// published for its account; a friend or group item to the X25519 form of
// the recipient account's Ed25519 key, so that every device of that account
// opens it with the scalar of the account seed. Pure; thread-safe.
#pragma once

#include <optional>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::mailbox {

// CertInvalid "offer seal: bad account pubkey: {}" when the key is no point.
Result<crypto::X25519PublicKey> account_recipient_key(const crypto::Ed25519PublicKey& account_public);

// In this order: the device's own X25519 secret, then the account's (from
// its seed, when this device holds it).
std::vector<crypto::SecretBytes> mailbox_unwrap_keys(const crypto::SecretBytes& device_kex_secret,
                                                     const crypto::SecretBytes* account_seed);

}  // namespace qv::mailbox
