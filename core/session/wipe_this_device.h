// The enrollment services' entry into a local wipe of this device.
// Blocking on the disk and the OS key store: call from a plain thread.
#pragma once

#include <functional>

#include "core/domain/error.h"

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

}  // namespace qv::session
