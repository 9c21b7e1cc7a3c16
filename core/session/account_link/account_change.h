// An account change in a running core: a join, a recovery, a reset or an
// installed key rotation replaced the account this device belongs to.
// Services started under the old identity are brought in line without a
// restart: discovery follows whether there is an account, running data
// servers take the current TLS identity, and, with an account and a
// signalling URL, a worker registers the device, opens the signalling
// connection and starts the presence heartbeat.
#pragma once

#include <memory>

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

// True when the identity state names an account.
bool identity_has_account(session::CoreSession& core);

// Runs on the caller's thread (blocks on the disk); the server part runs on
// a worker thread of its own that holds the core weakly and is not joined.
// Every step logs its failure and the next runs.
void apply_account_change(const std::shared_ptr<session::CoreSession>& core);

}  // namespace qv::accounts
