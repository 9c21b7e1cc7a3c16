// The session's check of the server's client policy: the presence heartbeat
// asks on every beat (the check runs at most once an hour), setting the
// server address asks with force. The fetch runs as a task on the core's
// runtime; a changed verdict reaches the update listener through the
// client-callback guard. Any thread; never blocks on the network.
#pragma once

namespace qv::session {

class CoreSession;

// Nothing without a configured server, while the host has set no platform,
// or (unforced) within the hour since the last check.
void refresh_client_policy(CoreSession& core, bool force);

}  // namespace qv::session
