// The install at the end of a join: the credential the inviter sealed to this
// device becomes its account identity (the key store, the self certificate,
// the account id), the roster takes the account's devices and the synced
// fields the envelope carries; the shell's roster view hears the result.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/services/enroll/credential_envelope.h"
#include "core/services/enroll/joiner_exchange.h"

namespace qv::session {

class CoreSession;

// Cancelled when `abort` is raised (or the session is gone);
// install_enrolled_identity's errors (AccountExists, Internal "enroll cert aid
// != account from seed", "enroll cert did != joiner device pubkey", the file
// and key store errors). A roster certificate or field that cannot be stored
// is logged; the account sync brings it later. Runs its disk work in a
// blocking section.
boost::asio::awaitable<Result<identity::SignedCertBody>> install_joined_identity(
    std::weak_ptr<CoreSession> core, std::shared_ptr<enroll::JoinAbort> abort,
    std::shared_ptr<const enroll::EnrollIdentity> identity, const enroll::EnrollCredentialEnvelope& envelope);

}  // namespace qv::session
