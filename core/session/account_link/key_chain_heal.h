// The key chain check every roster pull runs: the served chain must lead
// from the account's genesis key through this device's account key; a chain
// ahead of this device is installed (rotation records from the server), a
// device at the head catches its rotation store's epoch up, and after an
// install the siblings the rotation kept get their certificates under the new
// key again. The verified roster is then merged into the link state.
//
// Blocks on the network and the disk: call from a plain thread.
#pragma once

#include "core/domain/error.h"
#include "core/ports/server_api.h"
#include "core/wires/server_api/accounts/account_records.h"

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

struct KeyChainVerdict {
  wires::RosterResp roster;  // as verified under the current account key
  bool chain_applied = false;  // the roster carried a chain, and it was verified and applied
};

// Errors: NoAccount; the client's and server's errors; Protocol "account key
// chain: {reason}"; CertInvalid "this device's account key is not on the
// account's key chain: re-enroll this device"; a record's install error.
Result<KeyChainVerdict> run_key_chain_check(session::CoreSession& core);
// The same through `api` (the session's client, or a test's).
Result<KeyChainVerdict> run_key_chain_check_through(session::CoreSession& core, const ServerApi& api);

}  // namespace qv::accounts
