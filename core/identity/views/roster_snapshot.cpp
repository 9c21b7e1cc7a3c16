/*
 * Pairs the store's own device id with its roster snapshot, reading the id first.
 */
#include "core/identity/views/roster_snapshot.h"

namespace qv::identity {

RosterSnapshot roster_snapshot(const RosterStore& store) { return {store.self_device_id(), store.snapshot()}; }

}  // namespace qv::identity
