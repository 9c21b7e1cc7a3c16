// Ed25519 signatures (RFC 8032, pure Ed25519: no pre-hash, no context) through
// libsodium. Keys are kept as their 32-byte seed; the 64-byte expanded signing
// key exists only inside a call and is wiped before it returns. Thread-safe.
#pragma once

#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::crypto {

struct Ed25519KeyPair {
  SecretBytes seed;  // 32 bytes
  Ed25519PublicKey public_key;
};

// A fresh key pair from a seed drawn from the random source.
Ed25519KeyPair generate_ed25519_keypair();

// The key pair of a 32-byte seed (RFC 8032 key generation).
Ed25519KeyPair ed25519_keypair_from_secret(KeyView seed);

// The 64-byte signature of `message` under the key pair of `seed`. Deterministic.
Ed25519Signature ed25519_sign(ByteView message, KeyView seed);

// The same signature as base64 text (standard alphabet, padded: 88 characters).
std::string ed25519_sign_b64(ByteView message, KeyView seed);

// Strict verification: true only when `signature` is a valid signature of
// `message` under `public_key`, its S half is a canonical scalar (below the
// group order), neither the public key nor R is a point of small order or a
// non-canonical encoding, and the recomputed R equals the signature's R byte
// for byte.
bool ed25519_verify_strict(const Ed25519PublicKey& public_key, ByteView message, const Ed25519Signature& signature);

}  // namespace qv::crypto
