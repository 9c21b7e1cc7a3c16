// What the enrollment services reach through the core session: this device's
// key material, the roster, the account summary and the LAN socket they
// listen and announce on; with store_synced_profile_fields
// (services/accounts/synced_profile_store.h) and wipe_this_device
// (wipe_this_device.h) that is everything they ask of the session.
// Blocking (the disk, the key store's lock, a socket): call from a plain
// thread or a task of the enrollment services.
#pragma once

#include <cstdint>
#include <memory>

#include "core/domain/error.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_store.h"
#include "core/services/accounts/account_summary.h"
#include "core/wires/lan_discovery/discovery_socket.h"

namespace qv::session {

class CoreSession;

// A copy of this device's key material, the account's key pair among it.
// NoAccount while the key store is locked or holds no account: a device that
// has not joined one has no account key, and never one derived from the
// empty account seed.
Result<identity::IdentityMaterial> session_identity_material(CoreSession& core);

// The session's roster: the cached one, else (with an account) the roster
// opened from the data folder and cached for every later caller; nullptr
// without an account; the open's error when it fails (nothing cached then).
Result<std::shared_ptr<identity::RosterStore>> session_current_roster(CoreSession& core);

// account_summary of the session, unchanged.
accounts::AccountSummary session_account_summary(CoreSession& core);

// A discovery socket on `port` (enrollment uses 53319) joined to the group on
// the session's multicast interface. A refused join fails the open (the
// socket is closed, the Transport "join multicast group on …" error
// returned) rather than leaving a socket that hears unicast only; every other
// error of the open passes through unchanged.
Result<std::shared_ptr<lan::DiscoverySocket>> open_enroll_discovery_socket(CoreSession& core, std::uint16_t port);

}  // namespace qv::session
