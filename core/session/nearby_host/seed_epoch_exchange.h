// The seed-epoch exchange a device starts with one sibling. Over the
// sibling's live certificate-proven BLE link it only sends this device's
// epoch announce there: the rest runs as notices at both ends (mesh_notice.h).
// Otherwise it dials the
// sibling's first control anchor, proves itself with the certificate key
// exchange (the sibling's certificate checked under every account key this
// device has held, and kept unverified when none of them is the sibling's
// newer one), announces its epoch and reads the sibling's. A sibling that is
// behind gets the rotation records it lacks; from one that is ahead the
// records come here and are installed on a thread of their own.
//
// Blocking: call from a plain thread (the rotation's delivery thread, the
// profile gossip's worker), never a runtime worker; the exchange runs on the
// core's runtime.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/domain/error.h"
#include "core/services/nearby/key_material.h"
#include "core/session/nearby_host/seed_epoch_heal.h"

namespace qv::nearby {
class NearbyHost;
}

namespace qv::session {

class CoreSession;

inline constexpr std::chrono::milliseconds kSeedEpochExchangeBudget{10'000};

// Every account key this device has held (`account_public` first, then each
// key its rotations retired) and the devices its rotations removed: a sibling
// still on an older key, or already on a newer one, gets through a key
// exchange under these to heal. The rotation store's errors. Blocking.
Result<nearby::AccountKeysTrust> held_account_keys(CoreSession& core, const crypto::Ed25519PublicKey& account_public);

// Nothing, or: the anchor's, the credentials' and the rotation store's
// errors; Transport "seed-epoch: peer {} did not complete the exchange in {}"
// (the key exchange and the announce together past `budget`); Protocol
// "seed-epoch: peer identity mismatch" when records came from another device
// than `device`; the key exchange's, the comparison's and the install's errors.
Status run_seed_epoch_exchange(const std::shared_ptr<CoreSession>& core, const std::shared_ptr<nearby::NearbyHost>& host,
                               const std::string& device, SeedEpochBounds bounds = {},
                               std::chrono::milliseconds budget = kSeedEpochExchangeBudget);

}  // namespace qv::session
