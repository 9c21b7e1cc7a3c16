// Installing an identity on this device: the account's secret in the key
// store, self_cert.bin and (for an account id other than the key's own)
// account_id.bin, then the in-memory IdentityState.
//
// The key store is written last: it is what makes the device "have an
// account", so an installation cut short at any earlier step leaves a device
// that is still unprovisioned and can simply install again. The files it
// wrote before stay behind and are replaced by the next installation.
//
// Every call blocks on the disk (and may reach the OS key store): call from a
// plain thread or the blocking pool. Lock order: identity state, then key store.
#pragma once

#include <optional>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/x25519.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/state/identity_context.h"
#include "core/identity/state/self_signed_tls.h"

namespace qv::identity {

// Writes a complete key store blob: the seed as account secret, the given
// device, X25519 and TLS keys, the current aux secret (or 32 fresh random
// bytes) and the current recovery record. keystore_save's errors.
Status provision_device_keys(DeviceKeystore& keystore, crypto::KeyView account_seed,
                             const crypto::Ed25519KeyPair& device, const TlsIdentity& tls,
                             const crypto::X25519KeyPair& kex);

// When the key store holds no blob at all, saves a nearby identity: fresh
// device, X25519 and TLS keys, an all-zero account secret, a fresh aux secret.
// Does nothing when a blob exists. keystore_save's errors.
Status ensure_nearby_identity(DeviceKeystore& keystore);

// Installs the account of `account_seed` (account creation, recovery, reset).
// `account_id_text` is the account id to use (64 hex digits of either case,
// kept in lower case), or nullopt for the id of the account key. The device
// keeps its nearby identity's keys when it has one. Errors: AccountExists when
// an account is installed; Internal "account id is not 64 hex chars"; the
// file and key store errors, returned unchanged. On failure the IdentityState
// is unchanged.
Status install_device_identity(const IdentityContext& ctx, crypto::KeyView account_seed,
                               std::optional<std::string_view> account_id_text, std::string_view display_name,
                               std::string_view device_type);

// What a joining device brings to its enrolment: its own keys, and the
// certificate the inviting device issued for them.
struct EnrolledIdentity {
  crypto::ByteArray<32> account_id_value{};
  const crypto::Ed25519KeyPair& device;
  const crypto::X25519KeyPair& kex;
  const TlsIdentity& tls;
  const SignedCertBody& certificate;
};

// Installs the account of `account_seed` with the enrolment certificate as
// received. Errors: AccountExists; the certificate body's decoding error;
// Internal "enroll cert aid != account from seed", "enroll cert did != joiner
// device pubkey" (no file is written for either); the file and key store
// errors unchanged.
Status install_enrolled_identity(const IdentityContext& ctx, crypto::KeyView account_seed,
                                 const EnrolledIdentity& enrolled);

// True when an account is installed: the key store holds an account secret
// and its self_cert.bin exists. A key store account without its certificate
// is an installation that never finished and counts as none.
bool account_installed(const IdentityContext& ctx);

}  // namespace qv::identity
