// The key store's sealed contents and their encoding.
//
// Encoding (no header, no padding), in this order:
//   account_secret(32) device_secret(32) device_public(32)
//   u32 big-endian length + tls_key_der, u32 big-endian length + tls_cert_der
//   kex_secret(32) kex_public(32) device_aux_secret(32)
//   only with a recovery record: entropy(16) confirmed(1) escrow_version(u64 big-endian)
// The decoder also reads two older forms: a blob that ends after kex_public
// (a fresh random aux secret is drawn, no recovery record), and a recovery tail
// that ends after the confirmed byte (escrow_version 0).
//
// Values are move-only (their secrets are wiped when dropped); copy with clone().
#pragma once

#include <cstdint>
#include <optional>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/keystore/keystore_format.h"

namespace qv::identity {

struct RecoveryRecord {
  crypto::SecretBytes entropy;      // 16 bytes: the recovery phrase's entropy
  std::uint64_t escrow_version = 0; // the recovery escrow last uploaded; 0 when never
  bool confirmed = false;           // the user confirmed the phrase

  RecoveryRecord clone() const { return {entropy.clone(), escrow_version, confirmed}; }
};

struct KeystoreBlob {
  crypto::SecretBytes account_secret;  // 32; all zero while the device has no account
  crypto::SecretBytes device_secret;   // 32: Ed25519 seed
  crypto::Ed25519PublicKey device_public{};
  crypto::SecretBytes tls_key_der;     // PKCS#8 DER
  crypto::Bytes tls_cert_der;          // DER
  crypto::SecretBytes kex_secret;      // 32: X25519
  crypto::X25519PublicKey kex_public{};
  crypto::SecretBytes device_aux_secret;  // 32; survives every re-provisioning
  std::optional<RecoveryRecord> recovery;

  KeystoreBlob clone() const;

  // account_secret is present and not all zero, tested in constant time.
  bool has_account() const;
};

// The encoded plaintext. The 32- and 16-byte fields must have their sizes (a
// programming error otherwise, which ends the process).
crypto::SecretBytes encode_keystore_blob(const KeystoreBlob& blob);

struct DecodedKeystoreBlob {
  KeystoreBlob blob;
  // The older form without an aux secret was read and a random one drawn; the
  // key store saves the blob once so the value stays the same at the next open.
  bool aux_secret_drawn = false;
};

// Reads an encoded plaintext. Keystore "truncated keystore blob", "length
// overflow in keystore blob" or "trailing bytes in keystore blob".
Result<DecodedKeystoreBlob> decode_keystore_plaintext(crypto::ByteView plaintext);

// Decrypts (associated data: header and salt) and decodes. Keystore "wrong
// passphrase or corrupt keystore" when the ciphertext does not open; otherwise
// as decode_keystore_plaintext. The plaintext is wiped in every case.
Result<DecodedKeystoreBlob> decode_keystore_blob(crypto::KeyView file_key, const KeystoreHeaderBytes& header,
                                                 const KeystoreSalt& salt, const crypto::AeadNonce& nonce,
                                                 crypto::ByteView ciphertext);

}  // namespace qv::identity
