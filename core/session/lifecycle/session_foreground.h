// The lifecycle edges over a live core session: the host the revalidator uses,
// built from the session's receivers, settings, retention and HTTP pool.
// BLE auto-reconnect and the proven BLE links are not reachable from the
// session yet, so those steps find nothing to do.
#pragma once

#include <cstdint>

namespace qv::session {

class CoreSession;

// set_app_foreground and the unified listener registration call this. Never
// fails; the probe runs on a thread of its own holding only shared handles.
void foreground_revalidate(CoreSession& core, bool is_foreground);

// A signalling server was just configured: the revalidator's kick from now on
// opens this session's connection on a thread of its own ("qv-ws-kick"), and a
// kick deferred for want of a server is replayed, once, when presence is on.
// Answers whether it kicked. Never blocks on the network.
bool replay_deferred_ws_kick(CoreSession& core);

// One change of the network cost class (0 metered, 1 unmetered, 2 unknown, 3 offline).
void on_net_change(CoreSession& core, std::uint8_t cost_class);

}  // namespace qv::session
