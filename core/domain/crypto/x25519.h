// X25519 key agreement (RFC 7748) through libsodium. Thread-safe.
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::crypto {

struct X25519KeyPair {
  SecretBytes secret;  // 32 bytes
  X25519PublicKey public_key;
};

// A fresh key pair from the random source.
X25519KeyPair generate_x25519_keypair();

// The public key of a 32-byte secret.
X25519PublicKey x25519_public_key(KeyView secret);

// The 32-byte shared secret, or CertInvalid "low-order X25519 point" when the
// result is all zeros (the peer's key is of small order). The result is the
// caller's to keep or drop; every intermediate copy is wiped.
Result<SecretBytes> x25519_shared_secret(KeyView secret, const X25519PublicKey& peer_public);

}  // namespace qv::crypto
