/*
 * Turns a received credential envelope into this device's account identity, then stores the
 * profile fields and roster certificates that came with it. The identity install comes first and
 * is the step whose failure fails the join; roster trouble after it is logged and the certificate
 * is still returned. The coroutine checks for cancellation, then does all the work in one blocking
 * section.
 */
#include "core/session/enroll/joined_identity.h"

#include <fmt/format.h>

#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/state/provisioning.h"
#include "core/identity/state/self_signed_tls.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/accounts/synced_profile_store.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/enroll/session_enroll_state.h"
#include "core/session/session_facade.h"

namespace qv::session {
namespace detail_joined_identity {

constexpr std::string_view kJoinLog = kEnrollLogTarget;

Result<identity::SignedCertBody> install_now(CoreSession& core, const enroll::EnrollIdentity& id,
                                             const enroll::EnrollCredentialEnvelope& e) {
  // The device keeps the TLS identity its nearby peers already pinned.
  identity::TlsIdentity tls;
  // An entry without a certificate counts as none, and a new self-signed one is made instead.
  if (auto nearby = identity::keystore_nearby_identity(core.keystore()); nearby && !nearby->tls_cert_der.empty()) {
    tls.key_der = std::move(nearby->tls_key_der);
    tls.cert_der = std::move(nearby->tls_cert_der);
  } else {
    tls = identity::generate_self_signed_cert();
  }
  // The identity is shared and const, so its secrets are cloned here and the caller's copy stays
  // intact.
  const crypto::Ed25519KeyPair device{id.device_seed.clone(), id.device_pub};
  const crypto::X25519KeyPair kex{id.x25519_secret.clone(), id.x25519_pub};
  const identity::EnrolledIdentity enrolled{e.acct, device, kex, tls, e.cert};
  // Nothing of the profile or roster is stored until this succeeds, so a refused install leaves
  // both as they were.
  if (auto s = identity::install_enrolled_identity(core.identity_context(), e.seed.key(), enrolled); !s)
    return std::unexpected(std::move(s.error()));

  std::vector<accounts::ProfileFieldUpdate> fields;
  fields.reserve(e.profile.size());
  for (const auto& f : e.profile) fields.push_back({f.key, f.value, f.rev});
  accounts::store_synced_profile_fields(core, fields);

  auto roster = session_current_roster(core);
  if (!roster || !*roster) {
    log::warn(kJoinLog, fmt::format("the account's devices were not added to the roster: {}",
                                    roster ? std::string("no roster") : format_qv_error(roster.error())));
  } else {
    const auto now_ms = static_cast<std::int64_t>(core.clock().unix_ms());
    for (const auto& cert : e.roster) {
      // Each certificate is added on its own: if the second of three is refused, the third is
      // still tried.
      if (auto added = (*roster)->add_cert(cert, 1, now_ms); !added)
        log::warn(kJoinLog, fmt::format("a roster certificate of the envelope was not added: {}",
                                        format_qv_error(added.error())));
    }
  }
  // Reached even when the roster could not be opened or a certificate was refused.
  accounts::notify_roster_listener(core);
  return e.cert;
}

}  // namespace detail_joined_identity

boost::asio::awaitable<Result<identity::SignedCertBody>> install_joined_identity(
    std::weak_ptr<CoreSession> core, std::shared_ptr<enroll::JoinAbort> abort,
    std::shared_ptr<const enroll::EnrollIdentity> identity, const enroll::EnrollCredentialEnvelope& envelope) {
  // A null `abort` means there is no such signal. The flag is read once, so raising it after the
  // install has begun does not stop it.
  if (abort && abort->raised()) co_return fail(ErrorKind::Cancelled);
  auto c = core.lock();
  if (!c || c->stopping()) co_return fail(ErrorKind::Cancelled);
  // `envelope` is a reference, so the caller must keep it alive until this coroutine has finished;
  // `c` keeps the session alive meanwhile.
  co_return run_blocking([&] { return detail_joined_identity::install_now(*c, *identity, envelope); });
}

}  // namespace qv::session
