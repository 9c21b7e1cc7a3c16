// The one place the installed IdentityState lives, behind the "identity state
// lock". Readers copy under the lock and release it at once; writers swap a
// whole new value in after every file it rests on was written. Lock order: this
// lock may be held while the key store's "keystore" lock is taken, never the
// reverse. Thread-safe; never blocks on I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/state/identity_state.h"

namespace qv::identity {

class IdentitySlot {
 public:
  IdentitySlot() = default;
  IdentitySlot(const IdentitySlot&) = delete;
  IdentitySlot& operator=(const IdentitySlot&) = delete;

  // A copy of the installed identity, or nullopt.
  std::optional<IdentityState> get() const;
  bool installed() const;

  // The installed account's id; NoAccount without one.
  Result<AccountId> current_account_id() const;
  // The installed device id; NoAccount without one.
  Result<DeviceId> current_device_id() const;
  // A copy of this device's certificate, or nullopt without an identity.
  std::optional<SignedCertBody> current_self_cert() const;

  void replace(IdentityState state);
  // Replaces only the certificate; NoAccount when no identity is installed.
  Status replace_self_cert(SignedCertBody cert);
  // Replaces the certificate and the account key together, as an account-key
  // rotation leaves them; NoAccount when no identity is installed.
  Status replace_account_key(SignedCertBody cert, const crypto::Ed25519PublicKey& account_public);
  void clear();

  // Counts the local wipes of this session. Work scheduled for one identity
  // (a deferred revocation wipe) notes the generation and does nothing once it
  // has moved on.
  std::uint64_t generation() const { return generation_.load(); }
  // The wipe's step: no identity, and the generation advanced by one.
  void clear_for_wipe();

 private:
  NamedMutex<std::optional<IdentityState>> state_{"identity state lock poisoned"};
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace qv::identity
