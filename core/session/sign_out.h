// The local parts of leaving an account that the open needs: the teardown of
// live nearby state and the renewal of the nearby identity after a wipe.
// Services add their own steps through session_hooks.h (SignOutTeardown,
// NearbyRenewal). Blocking; call from a plain thread.
#pragma once

#include "core/domain/error.h"

namespace qv::session {

class CoreSession;

// Ends the running join, the enrollment offers and the account invites,
// then runs the SignOutTeardown hooks; never fails.
void sign_out_teardown(CoreSession& core);

// Ensures the key store holds a complete nearby identity (minting one into an
// empty key store through the one minting path); the key store's errors.
Status nearby_identity_keys(CoreSession& core);

// After a successful wipe: nearby_identity_keys, then the NearbyRenewal
// hooks; logs "sign-out: fresh device identity in place" with the first 8
// characters of the new device id, or "sign-out: no fresh device identity
// minted" (error) when no identity could be had.
void renew_nearby_identity(CoreSession& core);

}  // namespace qv::session
