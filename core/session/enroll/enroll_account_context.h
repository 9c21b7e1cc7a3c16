// What an offer of this device needs of its account: this device's key, the
// account's signing seed and id, the roster and profile entries the new
// device receives, and the hook that adds its certificate to the roster.
// Blocking (the key store, the disk): a plain thread or a blocking section.
#pragma once

#include <memory>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/services/enroll/inviter_exchange.h"
#include "core/wires/control/control_values.h"

namespace qv::session {

class CoreSession;

struct EnrollAccountContext {
  crypto::Ed25519PublicKey device_pub{};
  crypto::SecretBytes account_seed;  // zeroed when the context goes
  crypto::Ed25519PublicKey account_pub{};
  crypto::Sha256Digest account_id{};
  std::vector<identity::SignedCertBody> roster;
  std::vector<wires::ProfileFieldEntry> profile;
  // Adds a certificate to the roster, stamped now, and tells the roster
  // listener when it changed; holds the session weakly.
  enroll::RosterAddHook roster_add;
};

// NoAccount without an account on this device; Internal "account id is not
// 64 hex chars"; the key store's and the roster's errors unchanged.
Result<EnrollAccountContext> account_context_for_enroll(CoreSession& core);

}  // namespace qv::session
