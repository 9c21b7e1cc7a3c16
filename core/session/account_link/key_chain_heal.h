// The key chain check every roster pull runs: the served chain must lead
// from the account's genesis key through this device's account key; a chain
// ahead of this device is installed (rotation records from the server), a
// device at the head catches its rotation store's epoch up, and after an
// install the siblings the rotation kept get their certificates under the new
// key again; otherwise a served sibling the roster does not list yet (one that
// came in by the recovery phrase) enters it. The verified roster is then
// merged into the link state.
//
// Blocks on the network and the disk: call from a plain thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// One device of a checked roster as the account's device list shows it.
struct ServerRosterRow {
  std::string device_id;
  std::string name;
  std::string device_type;
  bool revoked = false;  // one of the roster's revocations names it
  bool is_self = false;  // its id equals `self_id` byte for byte
};

// The roster's devices in served order. An empty `self_id` (this device's id
// could not be read) marks no row as this device.
std::vector<ServerRosterRow> server_roster_rows(const wires::RosterResp& roster, std::string_view self_id);

}  // namespace qv::accounts
