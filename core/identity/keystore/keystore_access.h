// What the rest of the core reads from, and replaces in, the key store. Each
// accessor takes the "keystore" lock only to copy; the copies are the caller's
// and wipe their secrets when dropped. "Locked" means the store holds no blob;
// "with an account" means its account_secret is not all zero (a constant-time
// test). Thread-safe; the replacements block on the disk.
#pragma once

#include <optional>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/device_keystore.h"

namespace qv::identity {

struct IdentityMaterial {
  crypto::SecretBytes tls_key_der;
  crypto::Bytes tls_cert_der;
  crypto::SecretBytes account_secret;
  crypto::Ed25519PublicKey account_public{};  // derived from account_secret
  crypto::SecretBytes device_secret;
  crypto::Ed25519PublicKey device_public{};
  crypto::SecretBytes kex_secret;
  crypto::X25519PublicKey kex_public{};
};

// NoAccount when locked or without an account.
Result<IdentityMaterial> keystore_identity_material(DeviceKeystore& store);

bool keystore_has_account(DeviceKeystore& store);

struct DeviceIdWithSecret {
  DeviceId device_id;
  crypto::SecretBytes device_secret;
};
// The device id and its signing seed; NoAccount when locked or without an account.
Result<DeviceIdWithSecret> keystore_device_id_hex(DeviceKeystore& store);
// The device id alone; errors as above.
Result<DeviceId> keystore_device_id(DeviceKeystore& store);

// Lower-case hex SHA-256 of tls_cert_der; nothing when locked or without an account.
std::optional<std::string> tls_cert_fingerprint_hex(DeviceKeystore& store);

// The recovery record when the store has an account and a record.
std::optional<RecoveryRecord> keystore_recovery_record(DeviceKeystore& store);
// The recovery record whenever a blob holds one, with or without an account.
std::optional<RecoveryRecord> keystore_recovery_record_any(DeviceKeystore& store);

// device_aux_secret; nothing when locked.
std::optional<crypto::SecretBytes> keystore_aux_secret(DeviceKeystore& store);

// The identity the device uses before and without an account: the blob
// without account_secret and recovery.
struct NearbyIdentity {
  crypto::SecretBytes device_secret;
  crypto::Ed25519PublicKey device_public{};
  crypto::SecretBytes tls_key_der;
  crypto::Bytes tls_cert_der;
  crypto::SecretBytes kex_secret;
  crypto::X25519PublicKey kex_public{};
  crypto::SecretBytes device_aux_secret;
};
// Keystore "Nearby device identity unprovisioned (no device key / TLS cert)" when locked.
Result<NearbyIdentity> keystore_nearby_identity(DeviceKeystore& store);

// Whole-blob replacements through keystore_update: NoAccount when the store
// has no account; otherwise keystore_save's errors.
Status replace_account_secret(DeviceKeystore& store, crypto::SecretBytes account_secret);
Status replace_recovery_record(DeviceKeystore& store, RecoveryRecord record);

}  // namespace qv::identity
