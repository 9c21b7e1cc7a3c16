// What the account lane of a core session runs with: this device's signed
// certificate, account key, signing seed and TLS fingerprint, and the
// discovery socket on the LAN.
#pragma once

#include <memory>
#include <optional>

#include "core/domain/error.h"
#include "core/services/discovery/account_lane/advert_engine.h"

namespace qv::session {

class CoreSession;

// The lane's configuration, or none when the key store yields no identity
// material (locked, or no device key): then no lane starts. Errors:
// NoAccount "no account" without an installed account; the discovery
// socket's.
Result<std::optional<discovery::AdvertEngineConfig>> account_lane_config(
    CoreSession& core, std::shared_ptr<discovery::LanDiscoveryListener> sink);

}  // namespace qv::session
