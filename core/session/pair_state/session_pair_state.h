// The core session's pair-state services: one control service (seeded with
// the session's boot seal-salt half), one pair-state engine and the unpair
// service, over the session's pairing records and BLE link. Made on first
// use; Keystore "Nearby device identity unprovisioned (no device key / TLS
// cert)" while the key store holds no nearby identity.
//
// The entries below are what the BLE control-line loop and the reconnect
// authentication call: a "pair-state" line, the pair-check after a verified
// reconnect, the outbox flush around a reconnect authentication. Sends run
// as tasks on the session's runtime; each line is sealed with the peer's
// current control-seal context when one exists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/services/unpair/pair_state_services.h"
#include "core/wires/control/control_message.h"

namespace qv::session {
class CoreSession;
class SessionHooks;
}

namespace qv::pair_state {

// The session's services (made once; bounds and console apply to the first
// call only).
Result<std::shared_ptr<unpair::PairStateServices>> session_pair_state(session::CoreSession& core,
                                                                      PairStateBounds bounds = {},
                                                                      ConsoleSink console = nullptr);

// Writes each line it is given on the BLE conn `conn`, sealed with the
// peer's current control-seal context when one exists.
SendLine session_conn_send(std::weak_ptr<session::CoreSession> core, std::string conn, std::string peer);

// A "pair-state" line from `peer` on the BLE conn `conn`, handled on the
// blocking pool (a verified unpair writes pairings.bin and calls the pairing
// listener); its reply is written on the same conn. Returns at once.
void on_pair_state_line(session::CoreSession& core, const std::string& conn, const std::string& peer,
                        std::string_view payload);
// After the peer's reconnect proof verified: the pair-check step over `conn`,
// spawned on the session's runtime; pair_check_step is the step itself.
void start_pair_check(session::CoreSession& core, const std::string& conn, const std::string& peer);
boost::asio::awaitable<void> pair_check_step(std::weak_ptr<session::CoreSession> core, std::string conn,
                                             std::string peer);
// Around a reconnect authentication: flushes the peer's live notices over
// `conn` when it has any and the conn is live.
void kick_pair_state_outbox(session::CoreSession& core, const std::string& peer, const std::string& conn);
// Records the seal-salt advert the peer sent on `conn` (the link keeps the
// first one of each conn).
void take_seal_salt_from_conn(session::CoreSession& core, const std::string& peer, const std::string& conn);

// The user's unpair of a device (and sign-out's, for every paired device):
// the verified unpair, then, when it removed a record, the pairing listener
// hears "unpaired". Never fails: without pair-state services (no nearby
// identity) there is nothing to unpair.
void session_unpair_device(session::CoreSession& core, const std::string& device_id);

// Joins sign-out's unpair of every paired device and the end of every open
// nearby friend ask (teardown step 4).
void join_pair_state_session_hooks(session::SessionHooks& hooks);

}  // namespace qv::pair_state
