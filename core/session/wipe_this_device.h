// The enrollment services' entry into a local wipe of this device.
// Blocking on the disk and the OS key store: call from a plain thread.
#pragma once

#include <functional>

#include "core/domain/error.h"
#include "core/identity/wipe/wipe_cause.h"

namespace qv::session {

class CoreSession;

// Sets the wipe-in-progress mark (the session's revoked mark) in one swap,
// runs `self_revoke` (this device revokes itself on the server when an
// account exists; may be empty; its outcome is not consulted), then the local
// wipe of sign-out with its usual teardown before and fresh nearby identity
// after. On success the mark stays set. On failure the mark goes back to
// clear only when this call was the one that set it, so a wipe still in
// progress elsewhere keeps its mark; the wipe's error is returned.
Status wipe_this_device(CoreSession& core, const std::function<void()>& self_revoke);

// The local part of every wipe, under the wipe lock: the sign-out teardown,
// the local wipe for `cause`, then no roster and a fresh nearby identity.
// The wipe's error is returned (nothing after it then ran). Leaves the
// revoked mark to the caller.
Status wipe_local_account(CoreSession& core, identity::WipeCause cause);

}  // namespace qv::session
