// The core session's nearby pairing: made at open (when the nearby identity
// exists) with the records of pairings.bin, or on first use; it serves the
// pairing lines the LAN control listener hands over and feeds verified peers
// into the unified device list.
#pragma once

#include <memory>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
class SessionHooks;
}  // namespace qv::session

namespace qv::pairing {

class NearbyPairing;

// The open step that loads the pairing records.
inline constexpr int kPairingOpenStep = 17;

// The session's pairing service, made when there is none yet; Keystore
// "Nearby device identity unprovisioned (no device key / TLS cert)" while the
// key store holds no nearby identity. Thread-safe; blocks on the disk once.
Result<std::shared_ptr<NearbyPairing>> session_nearby_pairing(session::CoreSession& core);
// The service when one was made, else null.
std::shared_ptr<NearbyPairing> session_nearby_pairing_if_made(session::CoreSession& core);

// Joins the open (the load of pairings.bin). Once per registry.
void join_pairing_session_hooks(session::SessionHooks& hooks);

}  // namespace qv::pairing
