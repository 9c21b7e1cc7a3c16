// The roster's view of this device's identity at open: the account key from
// the key store and the certificate from the identity slot.
#pragma once

#include "core/identity/roster/roster_identity.h"
#include "core/identity/state/identity_context.h"

namespace qv::identity {

class SessionRosterIdentity final : public RosterIdentity {
 public:
  explicit SessionRosterIdentity(IdentityContext ctx) : ctx_(ctx) {}
  // NoAccount without an account in the key store.
  Result<crypto::Ed25519PublicKey> account_public_key() const override;
  // NoAccount without an installed identity.
  Result<SignedCertBody> self_cert() const override;

 private:
  IdentityContext ctx_;
};

}  // namespace qv::identity
