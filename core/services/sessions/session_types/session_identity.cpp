/*
 * Builds the identity a session pins, either read from the key store or copied from the generation
 * a receiver has recorded. The snapshot clones inside the generation's lock, so an update happens
 * wholly before or wholly after the copy.
 */
#include "core/services/sessions/session_types/session_identity.h"

#include "core/domain/crypto/hex.h"
#include "core/identity/views/device_views.h"

namespace qv::sessions {

SessionIdentity SessionIdentity::clone() const {
  SessionIdentity out;
  out.device_name = device_name;
  out.device_type = device_type;
  // The secret is copied by an explicit clone. A field added to the struct needs a line here too,
  // or copies carry its default.
  out.device_secret = device_secret.clone();
  out.device_public = device_public;
  out.tls_fingerprint = tls_fingerprint;
  out.account_public = account_public;
  return out;
}

std::string SessionIdentity::tls_fingerprint_hex() const { return crypto::hex_lower(tls_fingerprint); }

SessionIdentity session_identity_snapshot(const IdentityGeneration& generation) {
  return generation.current_.with([](const SessionIdentity& s) { return s.clone(); });
}

Result<SessionIdentity> current_session_identity(const identity::IdentityContext& ctx) {
  auto local = identity::local_device_identity(ctx);
  if (!local) return std::unexpected(std::move(local.error()));
  SessionIdentity out;
  out.device_name = std::move(local->name);
  out.device_type = std::move(local->device_type);
  out.device_secret = std::move(local->device_secret);
  out.device_public = local->device_public;
  out.tls_fingerprint = local->tls_fingerprint;
  // Having no state is not an error: the account key just stays zero.
  if (auto state = ctx.identity.get()) out.account_public = state->account_public;
  return out;
}

}  // namespace qv::sessions
