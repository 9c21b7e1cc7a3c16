// Which of this account's own devices are online as the account server sees
// them, carried into their unified rows' server leg, and the relay's word
// that a peer is not registered.
//
// Reads the roster (from the disk on first use): call where a short block is
// fine. Thread-safe; no lock is held across the registry's batch.
#pragma once

#include <string_view>

namespace qv::session {

class CoreSession;

// Decides from the same-account online set and the signalling link:
//   link up, no set yet: each roster device that already has a row is online;
//   link up, a set: a device is online when the set holds it;
//   link down, a set: every device is offline once the last server contact
//     is more than 60 s old, else the set decides;
//   link down, no set: nothing changes.
// Then each roster device (this one left out) gets its server leg, in roster
// order. Nothing without the session's nearby routing.
void refresh_same_account_presence(CoreSession& session);

// The signalling server answered that `peer` is not registered: its row's
// server leg goes down.
void note_signal_peer_offline(CoreSession& session, std::string_view peer);

}  // namespace qv::session
