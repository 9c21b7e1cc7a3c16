/*
 * Gathers, in one blocking pass, what the inviting side of an enrollment hands to a new device,
 * and builds the hook that later records that device's certificate. An error in the account id,
 * the key material or the roster ends the call, so a returned context has its keys and id filled
 * in.
 */
#include "core/session/enroll/enroll_account_context.h"

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_store.h"
#include "core/obs/log.h"
#include "core/services/accounts/account_summary.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/enroll/session_enroll_state.h"
#include "core/session/session_facade.h"

namespace qv::session {

Result<EnrollAccountContext> account_context_for_enroll(CoreSession& core) {
  auto account_id = core.identity().current_account_id();
  if (!account_id) return fail(ErrorKind::NoAccount);
  auto material = session_identity_material(core);
  if (!material) return std::unexpected(std::move(material.error()));
  EnrollAccountContext ctx;
  auto id_bytes = crypto::hex_decode(account_id->text());
  // The id must decode to exactly the digest's size, 64 hex characters to 32 bytes; a longer one
  // would make the copy below write past the array.
  if (!id_bytes || id_bytes->size() != ctx.account_id.size())
    return fail(ErrorKind::Internal, "account id is not 64 hex chars");
  std::copy(id_bytes->begin(), id_bytes->end(), ctx.account_id.begin());
  ctx.device_pub = material->device_public;
  ctx.account_seed = std::move(material->account_secret);
  ctx.account_pub = material->account_public;

  auto roster = session_current_roster(core);
  if (!roster) return std::unexpected(std::move(roster.error()));
  // A null roster without an error is accepted: the list stays empty and the offer can go on.
  if (*roster) ctx.roster = identity::roster_device_list(**roster);
  for (const auto& [key, entry] : session_account_summary(core).profile.fields)
    ctx.profile.push_back(wires::ProfileFieldEntry{key, entry.value, entry.rev});

  // The hook looks the roster up again on each call, and does nothing once the session is gone.
  ctx.roster_add = [weak = core.weak_from_this()](const identity::SignedCertBody& cert) {
    auto c = weak.lock();
    if (!c) return;
    auto r = session_current_roster(*c);
    if (!r || !*r) {
      log::warn(kEnrollLogTarget, "the enrolled device's certificate was not added: no roster");
      return;
    }
    auto added = (*r)->add_cert(cert, 1, static_cast<std::int64_t>(c->clock().unix_ms()));
    if (!added) {
      log::warn(kEnrollLogTarget, fmt::format("the enrolled device's certificate was not added: {}",
                                               format_qv_error(added.error())));
      return;
    }
    // Success may still carry false, for a roster that did not change; the listener is not called
    // then.
    if (*added) accounts::notify_roster_listener(*c);
  };
  return ctx;
}

}  // namespace qv::session
