// The core session's hold on its nearby routing and unified device registry:
// made from the device's nearby identity at open (or on first use, when the
// identity came later), with the registry's 5 s sweep; stopped when the
// session drops or signs out.
#pragma once

#include <memory>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
class SessionHooks;
}  // namespace qv::session

namespace qv::discovery {
class UnifiedListener;
}

namespace qv::nearby {

class NearbyRouting;
class VisibilityListener;

// The open step at which the routing is made and its sweep started.
inline constexpr int kNearbyOpenStep = 16;

// The session's routing, made (with its sweep running) when there is none
// yet; Keystore "Nearby device identity unprovisioned (no device key / TLS
// cert)" while the key store holds no nearby identity. Thread-safe.
Result<std::shared_ptr<NearbyRouting>> session_nearby_routing(session::CoreSession& core);
// The routing when one was made, else null.
std::shared_ptr<NearbyRouting> session_nearby_routing_if_made(session::CoreSession& core);
// Takes the routing out of the session and stops every loop it runs. The next
// use makes a new one (with the identity then in the key store).
void drop_session_nearby_routing(session::CoreSession& core);

// Puts a row for every device the pairing records hold on the routing's
// device list, so a device paired in an earlier run is listed before it is
// heard again. Does nothing until both the routing and the pairing are made;
// each calls it once it is made.
void list_paired_devices(session::CoreSession& core);

// Installs (or with nullptr removes) the shell's UnifiedListener: on the
// routing now, when there is one, and on every routing made later.
void set_session_unified_listener(session::CoreSession& core, std::shared_ptr<discovery::UnifiedListener> listener);

// Installs (or with nullptr removes) the shell's VisibilityListener: on the
// routing now, when there is one, and on every routing made later.
void set_session_visibility_listener(session::CoreSession& core, std::shared_ptr<VisibilityListener> listener);

// After a fresh nearby identity was minted: replaces the routing with one
// made from the new identity (its advert carries the new device id and
// fingerprint), hidden, and tells the VisibilityListener so. Failures are
// logged ("sign-out: visibility not switched off").
void renew_session_nearby_routing(session::CoreSession& core);

// Joins the open (the routing and its sweep), the sign-out teardown and the
// renewal of the nearby identity.
// Once per registry (the shell joins the process-wide one at start-up).
void join_nearby_session_hooks(session::SessionHooks& hooks);

}  // namespace qv::nearby
