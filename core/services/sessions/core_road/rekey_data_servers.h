// Running receivers follow this device's TLS identity: after an account
// change each live receiver's data server is given the current certificate
// and key, and its recorded identity generation is replaced, so that later
// handshakes present (and sessions announce) the new identity.
//
// Blocks on the key store: call from a plain thread.
#pragma once

namespace qv::session {
class CoreSession;
}

namespace qv::sessions {

// Without a nearby identity in the key store: nothing. A receiver whose
// recorded identity already matches is left alone; one whose data server
// refuses the new certificate keeps serving the old one (logged).
void rekey_data_server_identity(session::CoreSession& core);

}  // namespace qv::sessions
