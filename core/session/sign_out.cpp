/*
 * Ends live enrollment state when an account is left, and puts a nearby identity back in the key
 * store after a wipe. Each part does its own work before running its hooks, so hooks see the
 * finished state.
 */
#include "core/session/sign_out.h"

#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/state/provisioning.h"
#include "core/obs/log.h"
#include "core/session/core_session.h"
#include "core/session/enroll/session_enroll.h"
#include "core/session/enroll/session_invite.h"
#include "core/session/log_targets.h"
#include "core/session/session_hooks.h"

namespace qv::session {

void sign_out_teardown(CoreSession& core) {
  // Nothing of the account this device leaves is handed out or joined any more.
  cancel_enroll_join(core);
  end_enrollment_offers(core);
  clear_enrollment_invites(core);
  run_session_hooks(core.hooks(), HookPoint::SignOutTeardown, 0, core);
}

Status nearby_identity_keys(CoreSession& core) {
  // A complete identity is kept as it is, so calling this again mints nothing new.
  if (identity::keystore_nearby_identity(core.keystore())) return {};
  return identity::ensure_nearby_identity(core.keystore());
}

void renew_nearby_identity(CoreSession& core) {
  Status minted = nearby_identity_keys(core);
  // Reads back what the store now holds; a failed mint passes its error on, so both failures end
  // in the one branch below.
  auto nearby = minted ? identity::keystore_nearby_identity(core.keystore())
                       : Result<identity::NearbyIdentity>(std::unexpected(minted.error()));
  if (!nearby) {
    log::error(kIdentityLogTarget, "sign-out: no fresh device identity minted",
               {{"err", format_qv_error(nearby.error())}});
    return;
  }
  // Reached only with a readable identity in place.
  run_session_hooks(core.hooks(), HookPoint::NearbyRenewal, 0, core);
  const std::string id = identity::DeviceId::of_key(nearby->device_public).text();
  log::info(kIdentityLogTarget, "sign-out: fresh device identity in place", {{"device_id", id.substr(0, 8)}});
}

}  // namespace qv::session
