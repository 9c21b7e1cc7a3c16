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

// The X25519 forms of an Ed25519 device key, so two devices that know each
// other's signing keys can agree on a secret without another key exchange:
// the scalar of a 32-byte Ed25519 seed, and the Montgomery point of an
// Ed25519 public key (CertInvalid "not an Ed25519 point" when the key is no
// valid point of the group).
SecretBytes x25519_secret_of_ed25519_seed(KeyView seed);
Result<X25519PublicKey> x25519_public_of_ed25519(const Ed25519PublicKey& public_key);

}  // namespace qv::crypto
