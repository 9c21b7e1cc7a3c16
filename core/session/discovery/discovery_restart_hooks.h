// The LAN discovery's part of leaving an account: a running discovery stops
// at the sign-out teardown and is marked to resume once an account is there
// again (the account-change step then calls on_account_change(true)).
#pragma once

namespace qv::session {

class CoreSession;
class SessionHooks;

// Joins the sign-out teardown, ahead of the nearby routing's teardown.
void join_discovery_restart_session_hooks(SessionHooks& hooks);

// The account-change step after an account was installed or its key rotated:
// discovery follows whether the device holds an account now, so that its
// adverts carry the current identity. Blocks on the disk; no lock held.
void restart_discovery_after_change(CoreSession& core);

}  // namespace qv::session
