// The seed-epoch heal on a sibling's sealed lane, served after the sibling's
// own announce: this device answers with its epoch, and the side that is
// ahead hands its rotation records and roster to the one that is behind,
// which installs them. A sibling admitted pending the chain (its certificate
// verified under no account key this device holds) must be ahead, and its
// certificate must verify once its records are installed.
//
// One coroutine per lane on the core runtime; the rotation store, roster and
// install steps block on the disk and run outside the runtime's workers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/wires/control/control_message.h"

namespace qv::session {

class CoreSession;

struct SeedEpochBounds {
  std::chrono::milliseconds records{10'000};  // the records after a mismatch
  std::chrono::milliseconds roster{5'000};    // the healer's roster after its records
};

// Nothing, or: CertInvalid "rotation-heal: peer {} was admitted pending the
// chain but announced epoch rev {} against ours {} — refused", "rotation-heal:
// peer {} cert still does not verify after the chain: {}", "rotation-heal: the
// re-verified cert names a different device"; Transport "seed-epoch: peer {}
// sent no rotation records in {}"; Protocol "seed-epoch: expected rotation
// records, got {}"; the install's, the store's and the lane's errors.
boost::asio::awaitable<Status> serve_seed_epoch_heal(std::weak_ptr<CoreSession> core,
                                                     std::shared_ptr<ports::ControlTransport> lane, std::string peer,
                                                     wires::SeedEpoch theirs,
                                                     std::optional<identity::SignedCertBody> pending_cert,
                                                     const WaitClock& clock, SeedEpochBounds bounds = {});

}  // namespace qv::session
