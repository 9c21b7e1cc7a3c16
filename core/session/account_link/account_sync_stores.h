// The contacts and groups in the account sync pass: what this device changed
// goes into the pass's batch sealed under the account secret (the server
// holds them without reading them), the pushed keys stop being dirty, and
// what the pass pulled is opened and merged into the two stores. A contact
// or group value the server holds unsealed is dropped: only a device of the
// account can have written a sealed one.
//
// The store locks are taken one at a time, never across the exchange;
// saving blocks on the disk.
#pragma once

#include <set>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/services/accounts/synced_fields.h"

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

// The changed keys of both stores, sealed, into `batch` (marked dirty). A
// value that does not seal is left out and stays changed.
void add_changed_store_fields(session::CoreSession& core, AccountFieldStore& batch, crypto::KeyView account_secret);

// `pushed` keys whose field is still the one pushed stop being changed.
void clear_pushed_store_marks(session::CoreSession& core, const AccountFieldStore& batch,
                              const std::set<std::string>& pushed);

// The batch's "contact." then "group." fields, opened and merged; each store
// saved (a failure logged), the listener told what changed, and the friend
// state of a friend no longer one pruned.
void apply_synced_store_fields(session::CoreSession& core, const AccountFieldStore& batch,
                               crypto::KeyView account_secret);

}  // namespace qv::accounts
