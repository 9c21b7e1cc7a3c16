// What the identity area shows about devices: this device as it presents
// itself in sessions, the roster as readers outside the area copy it, and the
// first device of a list that is in a set.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/key_id.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/state/identity_context.h"

namespace qv::identity {

// The name of this computer, which the device presents where its certificate
// gives none (a device without an account): the shell sets it from the
// system when it makes a core, "" until then. One computer per process, so
// the slot is the process's; thread-safe.
void set_computer_name(std::string name);
std::string computer_name();

// The name this device presents to others: its certificate's, else the
// computer's name.
std::string presented_device_name(const IdentitySlot& identity);

// What this device presents in pairing, BLE, LAN and relayed sessions, and a
// short text naming it. Copies under the identity state lock, then the key
// store's; thread-safe.
struct LocalSessionIdentity {
  std::string name;         // presented_device_name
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

// A copy of the roster for readers outside the identity area.
struct RosterSnapshot {
  std::string owner;  // the device id the roster belongs to
  RosterContents contents;
};

// Copies under the roster lock. Thread-safe; never blocks on the disk.
RosterSnapshot roster_snapshot(const RosterStore& store);

// Picking a device from a list in list order.

// The id of the first key in `device_publics` whose DeviceId text is in
// `wanted`, or nullopt; keys after that one are not looked at. Pure.
std::optional<DeviceId> first_listed_device_in_set(std::span<const crypto::Ed25519PublicKey> device_publics,
                                                   const std::set<std::string, std::less<>>& wanted);

}  // namespace qv::identity
