// The core's one-call snapshot of this device's link to the account server:
// server_link.json as the link memo holds it, with this run's live times.
// Blocking on the disk the first time the memo is filled: plain threads.
#pragma once

#include <cstdint>
#include <string>

#include "core/services/accounts/link_state.h"

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

// The link state with its runtime members filled in.
using AccountSummary = LinkState;

// load_link_state (a missing or unreadable file: the default state) plus the
// last-server-contact and last-friends-reconcile times; server_live when the
// last presence ping is at most the live window (AccountTimings, 60 s) old, also when it lies in the future
// (the clock went back), and never before this run's first ping. Never fails.
AccountSummary account_summary(session::CoreSession& core);

// The summary as the account commands answer it (AccountInfo): compact JSON
// {"registered","account_id","handles","username","last_server_contact_secs",
// "last_friend_reconcile_secs","revoked","avatar" (null when empty),"primary"
// (null when absent),"server_live"}, in this order.
std::string account_info_json(const AccountSummary& summary);

}  // namespace qv::accounts
