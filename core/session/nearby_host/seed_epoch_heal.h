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
#include "core/identity/rotation/account_rotate_wire_record.h"
#include "core/identity/rotation/rotation_version.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/wires/control/control_message.h"
#include "core/wires/control/sync_messages.h"

namespace qv::session {

class CoreSession;

struct SeedEpochBounds {
  std::chrono::milliseconds records{10'000};  // the records after a mismatch
  std::chrono::milliseconds roster{5'000};    // the healer's roster after its records
  std::chrono::milliseconds install{10'000};  // the wait for the install thread's answer
};

// What a sibling that is ahead handed over, to install.
struct SiblingRotation {
  std::vector<identity::AccountRotateWire> records;
  std::optional<wires::RosterSync> roster;
};

// Compares this device's epoch (`ours`) with the sibling's announce on an
// authenticated lane: a sibling that is behind gets "account-rotate" with the
// records it lacks (and "roster-sync" when there were any); from a sibling
// that is ahead the records (and its roster) are awaited, and come back even
// when there were none (a certificate pending the chain is still to check).
// None: this device is not behind. CertInvalid "rotation-heal: peer {} was admitted pending the chain
// but announced epoch rev {} against ours {} — refused" (`pending`: the
// sibling's certificate verified under no key this device holds); Transport
// "seed-epoch: peer {} sent no rotation records in {}"; Protocol "seed-epoch:
// expected rotation records, got {}"; the store's and the lane's errors.
boost::asio::awaitable<Result<std::optional<SiblingRotation>>> seed_epoch_compare(
    std::weak_ptr<CoreSession> core, std::shared_ptr<ports::ControlTransport> lane, std::string peer,
    identity::RosterVersion ours, identity::RosterVersion theirs, bool pending, const WaitClock& clock,
    SeedEpochBounds bounds);

// This device's epoch, from its rotation store. Blocking (reads the disk).
Result<identity::RosterVersion> seed_epoch_of(CoreSession& core);

// This device's roster as "roster-sync" rows. The roster's errors.
Result<wires::RosterSync> roster_store_rows(CoreSession& core);

// The install job for what a sibling handed over: the records installed,
// `pending_cert` re-verified under the account key they installed, the
// healer's roster merged. CertInvalid "rotation-heal: peer {} cert still does
// not verify after the chain: {}", "rotation-heal: the re-verified cert names
// a different device"; the install's and the roster's errors. Blocking.
Status install_sibling_rotation(CoreSession& core, std::string_view peer, const SiblingRotation& handed,
                                const std::optional<identity::SignedCertBody>& pending_cert);

// The install job on a thread of its own (seed_epoch_install.h), waited for
// up to `bounds.install`.
boost::asio::awaitable<Status> install_on_own_thread(std::weak_ptr<CoreSession> core, std::string peer,
                                                     SiblingRotation handed,
                                                     std::optional<identity::SignedCertBody> pending_cert,
                                                     const WaitClock& clock, SeedEpochBounds bounds);

// The announce of the side that speaks first: this device's epoch out, the
// sibling's announce read, then compared as above. Protocol "seed-epoch:
// expected an epoch announce, got {}"; the comparison's errors.
boost::asio::awaitable<Result<std::optional<SiblingRotation>>> read_epoch_announce(
    std::weak_ptr<CoreSession> core, std::shared_ptr<ports::ControlTransport> lane, std::string peer, bool pending,
    const WaitClock& clock, SeedEpochBounds bounds);

// Serves the heal after the sibling's own announce: this device's epoch
// answers, the comparison runs, and what came is installed. Nothing, or the
// comparison's, the install's and the lane's errors.
boost::asio::awaitable<Status> serve_seed_epoch_heal(std::weak_ptr<CoreSession> core,
                                                     std::shared_ptr<ports::ControlTransport> lane, std::string peer,
                                                     wires::SeedEpoch theirs,
                                                     std::optional<identity::SignedCertBody> pending_cert,
                                                     const WaitClock& clock, SeedEpochBounds bounds = {});

}  // namespace qv::session
