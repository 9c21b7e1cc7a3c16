// The core session's link to the account server: this device's server
// credentials, its registration, the revocation path a "device revoked"
// answer starts, the merge of a verified served roster into the link state,
// and the command that revokes a device of the account.
//
// Everything here blocks on the disk or the network: call from a plain
// (offload) thread, never a runtime worker.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/identity/roster/roster_member_list.h"
#include "core/services/accounts/link_state.h"
#include "core/session/account_link/register_exchange.h"
#include "core/session/account_link/self_healing_server_api.h"

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

// What this device signs with and registers: the current account, the self
// certificate's name, type and enrolment time, the account and device keys,
// and whether account_id.bin exists. NoAccount without an account; the
// certificate's decoding error.
Result<DeviceCredentials> device_credentials_for_server(session::CoreSession& core);

// The revocation context of the session: the revoked mark is the session's,
// the generation its identity's wipe counter; a report starts
// on_device_revoked. Holds the session weakly.
std::shared_ptr<RevocationContext> session_revocation_context(session::CoreSession& core);

// A server answer that this device was revoked (or its account reset), from
// a client built at `generation`. Once per identity: parks the link state
// (registered false, revoked true), tells the roster listener
// (on_account_revoked with the account id and the first handle), then wipes
// the account on the thread "qv-revoke-wipe". A stale generation or a device
// already marked revoked changes nothing.
void on_device_revoked(session::CoreSession& core, std::uint64_t generation);

// Registers this device's certificate (creating the account first when this
// device never named it) and stores the link state. CertInvalid "device
// revoked: this device was removed from the account" on a revoked device,
// also when the revocation lands while the registration is on the wire; the
// client's, credentials', server's and link state write's errors.
Result<LinkState> register_device_on_server(session::CoreSession& core);
// The same through `api` (the session's client, or a test's).
Result<LinkState> register_device_through(session::CoreSession& core, const ServerApi& api,
                                          std::optional<wires::RosterResp>* served = nullptr);

// The merge step after a served roster was verified for `account_id`: its
// handles, its version and its revocations into the link state (only while
// the state still names that account), the revoked set to the session; the
// roster listener hears of a change.
void merge_served_roster(session::CoreSession& core, std::string_view account_id, const wires::RosterResp& roster);

// The known revoked set becomes `revoked`; returns the ids new to it,
// ascending. Each new one is torn down now, or, while a transfer with it
// still runs, put on the deferred revocations.
std::set<std::string> apply_revoked_set(session::CoreSession& core, const std::set<std::string>& revoked);

// Forgets the device for BLE auto-reconnect and drops its control wire.
void tear_down_revoked_device(session::CoreSession& core, std::string_view device_id);

// Tears down each deferred revoked device whose transfer has ended (the
// presence heartbeat runs it on every beat; the roster merge too).
void run_deferred_revocations(session::CoreSession& core);

// The session roster's members less the revoked devices (roster_member_list).
Result<std::vector<identity::SignedCertBody>> session_roster_members(
    session::CoreSession& core, identity::UndecodableCert undecodable = identity::UndecodableCert::LeftOut);

// The registered roster listener hears the roster's member list; nothing
// without a listener, a failure to build the list is dropped.
void notify_roster_listener(session::CoreSession& core);

// A 64-hex text naming a roster member's device public key becomes that
// member's device id; any other text stays as it is.
std::string normalise_device_ref(session::CoreSession& core, std::string_view ref);

// The account that holds `handle`, by the signed directory lookup as this device.
Result<std::string> resolve_handle_on_server(session::CoreSession& core, std::string_view handle);

// Revokes a device of the account on the server (signed with the account
// seed, at the roster version this device last saw): the new roster version.
// Nothing local changes; the next roster merge brings the revocation in.
Result<std::uint64_t> revoke_device_on_server(session::CoreSession& core, std::string_view device_ref);

}  // namespace qv::accounts
