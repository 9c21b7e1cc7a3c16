/*
 * Answers the roster from two sources in the context: the account key is read from the key store,
 * whose error is passed on unchanged, and the certificate from the identity slot.
 */
#include "core/identity/state/session_roster_identity.h"

#include "core/identity/keystore/keystore_access.h"

namespace qv::identity {

Result<crypto::Ed25519PublicKey> SessionRosterIdentity::account_public_key() const {
  auto m = keystore_identity_material(ctx_.keystore);
  if (!m) return std::unexpected(std::move(m.error()));
  return m->account_public;
}

Result<SignedCertBody> SessionRosterIdentity::self_cert() const {
  auto cert = ctx_.identity.current_self_cert();
  if (!cert) return fail(ErrorKind::NoAccount);
  return std::move(*cert);
}

}  // namespace qv::identity
