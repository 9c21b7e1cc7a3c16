// The account sync pass: this device's own synced fields (its published
// X25519 key, the profile and device fields changed here) go to the account
// server within its field cap, the server's map comes back, and the profile
// values it holds are applied to the link state; the contacts and groups
// changed here go too, sealed, and the ones pulled are merged
// (account_sync_stores.h). The server-known keys are
// kept in the session between passes.
//
// Blocks on the network and the disk: call from a plain thread.
#pragma once

#include <set>
#include <string>

#include "core/domain/error.h"
#include "core/ports/server_api.h"

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

struct AccountSyncReport {
  std::set<std::string> pushed;  // the keys this pass pushed
  std::size_t applied = 0;       // profile values the server's map changed here
};

// Errors: NoAccount; the key store's; the server's, converted (a push past
// the cap: "sync_field_limit", after the pull).
Result<AccountSyncReport> run_account_sync(session::CoreSession& core);
// The same through `api` (the session's client, or a test's).
Result<AccountSyncReport> run_account_sync_through(session::CoreSession& core, const ServerApi& api);

}  // namespace qv::accounts
