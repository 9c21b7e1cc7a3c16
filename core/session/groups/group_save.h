// groups.json written from the session's group store. Blocking on the disk:
// call from a plain thread or the blocking pool, never with "group store
// lock" held.
#pragma once

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::groups {

// Under "group store write lock", held across encode and write so that two
// saves land in the order they encoded: records the current account (when
// there is one) as the store's owner, encodes the store under "group store
// lock" and writes groups.json through the atomic writer. Io "write groups:
// {}" when the write fails; the old file then stays and the store keeps its
// change for the next save.
Status save_groups(session::CoreSession& core);

}  // namespace qv::groups
