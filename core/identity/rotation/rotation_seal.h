// The seal of one rotation entry: how the new account secret and a kept
// device's new certificate travel to that device, readable only with its
// X25519 rotation key (layout in rotation_format.h). The rotation seals with
// these helpers and the installer opens with them, so both sides share one
// definition of the envelope. Pure apart from the random source of
// new_x25519_keypair; thread-safe.
#pragma once

#include <optional>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/roster/versioned_field.h"

namespace qv::identity {

// The 32-byte key of the entry for `recipient`: HKDF-SHA256 with salt
// SHA-256(new_account_pub) over `shared` (X25519 of the rotation's ephemeral
// secret and the recipient's key, or of the recipient's secret and
// `rot_eph_pub`), info = seal label ‖ rot_eph_pub ‖ recipient. Infallible.
crypto::SecretBytes account_rotate_key(crypto::KeyView shared, const crypto::Ed25519PublicKey& new_account_pub,
                                       const crypto::X25519PublicKey& rot_eph_pub,
                                       const crypto::X25519PublicKey& recipient);

// The entry's associated data: seal label ‖ removed device id (32 bytes) ‖
// recipient ‖ new_account_pub ‖ version bytes of new_roster_version.
crypto::Bytes account_rotate_aad(const crypto::ByteArray<32>& removed_device_id,
                                 const crypto::X25519PublicKey& recipient,
                                 const crypto::Ed25519PublicKey& new_account_pub,
                                 const RosterVersion& new_roster_version);

// ChaCha20-Poly1305 under `key` with 12 zero bytes as the nonce: ciphertext
// then tag. Safe only because each key seals exactly one envelope.
crypto::Bytes seal_rotation_entry(crypto::KeyView key, crypto::ByteView plaintext, crypto::ByteView aad);

// The plaintext (a secret: it holds the new account seed), or nullopt when the
// envelope does not authenticate under `key` and `aad`.
std::optional<crypto::SecretBytes> open_rotation_entry(crypto::KeyView key, crypto::ByteView envelope,
                                                       crypto::ByteView aad);

// A fresh X25519 key pair: 32 bytes from the secure random source as the
// secret (the process ends with "OS CSPRNG must be available" when it fails),
// its public key by RFC 7748. Working copies of the secret are wiped.
crypto::X25519KeyPair new_x25519_keypair();

}  // namespace qv::identity
