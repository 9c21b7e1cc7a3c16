// The one place the installed IdentityState lives, behind the "identity state
// lock". Readers copy under the lock and release it at once; writers swap a
// whole new value in after every file it rests on was written. Lock order: this
// lock may be held while the key store's "keystore" lock is taken, never the
// reverse. Thread-safe; never blocks on I/O.
#pragma once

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
  void clear();

 private:
  NamedMutex<std::optional<IdentityState>> state_{"identity state lock poisoned"};
};

}  // namespace qv::identity
