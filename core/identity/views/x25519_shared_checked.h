// X25519 agreement for the account-key rotation, refusing small-order peers.
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::identity {

// The 32-byte shared secret of `secret` and `peer_public`; CertInvalid
// "low-order X25519 point" when it is all zeros (tested in constant time).
// Pure; thread-safe.
Result<crypto::SecretBytes> x25519_shared_checked(crypto::KeyView secret, const crypto::X25519PublicKey& peer_public);

}  // namespace qv::identity
