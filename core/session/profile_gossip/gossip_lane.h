// The profile gossip exchange with one sibling over a sealed lane: the first
// control anchor the nearby ladder opens to the device, the certificate key
// exchange, then this device's snapshot out as "profile-sync" on the sealed
// rung and the sibling's snapshot back, installed as a sibling's rows are.
//
// Blocking: runs on the gossip worker's thread; the asynchronous steps run
// on the core's runtime.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/wires/control/sync_messages.h"

namespace qv::nearby {
class NearbyHost;
}

namespace qv::session {

class CoreSession;
class SessionHooks;

inline constexpr std::chrono::milliseconds kGossipAnswerWait{10'000};

// Sends `ours` on the sealed rung and waits for the sibling's answer.
// Transport "profile gossip: no answer from the device" when none comes
// within `wait`; Protocol "gossip: expected profile-sync reply, got {}" (its
// type) for any other message; the rung's errors.
boost::asio::awaitable<Result<wires::ProfileSync>> swap_profile_rows(std::shared_ptr<ports::ControlTransport> rung,
                                                                     wires::ProfileSync ours, const WaitClock& clock,
                                                                     std::chrono::milliseconds wait);

// One exchange with `device` through `host`: the anchor's, the key
// exchange's, the swap's and the install's errors.
Status gossip_over_sealed_lane(CoreSession& core, const std::shared_ptr<nearby::NearbyHost>& host,
                               const std::string& device, std::chrono::milliseconds wait = kGossipAnswerWait);

// Fills the core's gossip exchange at its open with the sealed-lane
// exchange over the core's nearby host.
void join_gossip_lane_session_hooks(SessionHooks& hooks);

}  // namespace qv::session
