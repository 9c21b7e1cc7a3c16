// What this device presents in pairing, BLE, LAN and relayed sessions, and a
// short text naming it. Copies under the identity state lock, then the key
// store's; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/state/identity_context.h"

namespace qv::identity {

struct LocalSessionIdentity {
  std::string name;         // from the self certificate; "" without one
  std::string device_type;  // from the self certificate; "desktop" without one
  crypto::SecretBytes device_secret;  // the Ed25519 seed of the nearby identity
  crypto::Ed25519PublicKey device_public{};
  crypto::Sha256Digest tls_fingerprint{};  // SHA-256 of the TLS certificate (DER)
};

// Keystore "Nearby device identity unprovisioned (no device key / TLS cert)"
// when the key store holds no blob. A certificate that does not decode gives
// the defaults.
Result<LocalSessionIdentity> local_device_identity(const IdentityContext& ctx);

// "{account id}\n{device id}" (the device id as self_device_id gives it), or
// nullopt when either is missing.
std::optional<std::string> identity_summary_text(const IdentityContext& ctx);

}  // namespace qv::identity
