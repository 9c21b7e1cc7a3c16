// contacts.json written from the session's contact store. Blocking on the
// disk: call from a plain thread or the blocking pool, never with "contact
// store lock" held.
#pragma once

#include "core/domain/error.h"
#include "core/services/friends/contact_store.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// Under "contact store write lock", held across encode and write so that two
// saves land in the order they encoded and the file always holds the latest
// change: records the current account (when there is one) as the store's
// owner, encodes the whole store under "contact store lock" and writes
// contacts.json through the atomic writer. Io "write contacts: {}" when the
// write fails; the old file then stays and the store keeps its change.
Status save_contacts(session::CoreSession& core);

// The pass over contact fields another device pushed
// (admit_synced_contact_fields), then the save; a failed save is logged as
// "persist synced contacts failed". Answers what the pass changed, for the
// caller to prune the caches of the accounts no longer friends and to tell
// the listener.
ContactAdmission admit_synced_contacts(session::CoreSession& core, const VersionedJsonFields& incoming);

}  // namespace qv::friends
