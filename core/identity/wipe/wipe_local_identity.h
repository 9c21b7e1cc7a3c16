// The local wipe: removes everything on this device that belongs to the
// current account (the key store and its OS key store item, the identity
// state and files, every account store in memory and on disk), and for most
// causes the device-level preferences too. The callers prepare before it (a
// revocation on the server, links torn down) and follow up after it (a fresh
// nearby identity). Blocks on the disk and the OS key store; call from a
// plain thread.
#pragma once

#include "core/domain/error.h"
#include "core/identity/state/identity_context.h"
#include "core/identity/wipe/wipe_cause.h"
#include "core/identity/wipe/wipe_participants.h"

namespace qv::identity {

// Runs the wipe for `cause`. keystore.bin is removed first; only that removal
// can fail (Keystore "remove keystore: {}"), and then nothing else has
// changed: the key store, its OS key store item and the identity are as they
// were, so the device still opens. After it, every step is best effort:
// failures are logged as warnings and the wipe goes on. On success the key
// store is empty with a re-key pending (its next save uses a new salt and
// key), the identity slot is empty and its generation advanced by one.
Status wipe_local_identity(const IdentityContext& ctx, const WipeParticipants& participants, WipeCause cause);

}  // namespace qv::identity
