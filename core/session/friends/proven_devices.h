// The devices a key proof tied to an account, kept in proven_devices.json.
// Blocking on the disk: call from a plain thread or the blocking pool, never
// with a friends lock held.
#pragma once

#include <string_view>

#include "core/domain/crypto/bytes.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// Records that `device_id` belongs to `account`; the key is kept only when it
// hashes to the device id (lowercase hex SHA-256). An empty id or account, or
// an entry equal to the one held, changes nothing. A change is written to
// proven_devices.json (owner: the current account, or "") under "proven
// devices write lock", held across change, encode and write so the file
// always holds the latest change; the data lock is released before the
// write. A failed write is logged at debug ("persist proven devices failed
// (best-effort)") and not returned.
void record_proven_device(session::CoreSession& core, std::string_view device_id, std::string_view account,
                          const crypto::Ed25519PublicKey& key);

// Removes every proven device of `account`, keeping the others' order, and
// writes proven_devices.json (also when nothing was removed) under "proven
// devices write lock". A failed write is logged at debug.
void forget_proven_devices_of(session::CoreSession& core, std::string_view account);

}  // namespace qv::friends
