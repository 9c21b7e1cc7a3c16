// What the LAN and BLE roads of adding a device share inside the session.
#pragma once

#include <memory>

#include "core/platform/wait_clock.h"
#include "core/services/enroll/enroll_carrier.h"
#include "core/transports/ble/ble_link_ports.h"
#include "core/services/enroll/joiner_exchange.h"

namespace qv::session {

class CoreSession;

// The session's clock when it can be waited on, else the system's.
const WaitClock& enroll_wait_clock(CoreSession& core);

// The keys a joiner presents: the nearby identity's while no account is
// installed, else (or when it cannot be read) fresh ones.
enroll::EnrollIdentity load_enroll_identity(CoreSession& core);

// A fresh abort handle for a join, in the slot a cancel takes it from (a
// handle there before is released without being raised).
std::shared_ptr<enroll::JoinAbort> arm_enroll_join_abort(CoreSession& core);

// The enroll lines of one BLE link (other families' lines are passed over).
std::unique_ptr<enroll::EnrollCarrier> ble_enroll_carrier(CoreSession& core, const std::shared_ptr<ble::BleRawConn>& raw);

}  // namespace qv::session
