// The lane of a sibling admitted under a stale account key (verified only
// under the rotation store's older keys): the only thing it may do there is
// the seed-epoch heal that brings it the newer key. One coroutine per lane.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/kex/kex_outcome.h"

namespace qv::nearby {

// Runs the seed-epoch heal over the sealed lane for the peer's device id.
using SeedEpochHeal =
    std::function<boost::asio::awaitable<Status>(std::shared_ptr<ports::ControlTransport>, std::string, wires::SeedEpoch)>;

// Nothing, or (Protocol): "rotation-heal lane opened by {peer} sent no
// seed-epoch in 10s", "a session admitted under a stale account key may only
// run the seed-epoch heal, got {type}"; the sealed lane's receive error (a
// frame that does not open included); the heal's error.
boost::asio::awaitable<Status> run_rotation_heal_lane(std::shared_ptr<ports::ControlTransport> lane, const KexOutcome& outcome,
                                                      const crypto::Ed25519PublicKey& own_device_key, SeedEpochHeal heal,
                                                      const WaitClock& clock,
                                                      std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace qv::nearby
