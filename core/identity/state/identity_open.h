// The identity part of the core open, and the device id queries that fall back
// to the nearby identity. Blocks on the disk; call from a plain thread.
#pragma once

#include "core/domain/error.h"
#include "core/identity/key_id.h"
#include "core/identity/state/identity_context.h"

namespace qv::identity {

// Fills the identity slot from the identity files when the key store holds an
// account. An account whose self_cert.bin is missing is an installation that
// never finished: the slot stays empty (a warning is logged) and the device
// counts as unprovisioned. Errors of load_self_cert otherwise, with the slot
// left empty; the key store is not touched.
Status restore_identity(const IdentityContext& ctx);

// The installed device id; without an installed identity, the nearby
// identity's (its device_public's id); the key store's error when it has
// neither ("Nearby device identity unprovisioned ...").
Result<DeviceId> self_device_id(const IdentityContext& ctx);

}  // namespace qv::identity
