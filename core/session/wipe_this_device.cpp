/*
 * The outer function manages the revoked mark around the inner one, which does the wipe under the
 * wipe lock.
 */
#include "core/session/wipe_this_device.h"

#include "core/identity/wipe/wipe_local_identity.h"
#include "core/session/core_session.h"
#include "core/session/sign_out.h"

namespace qv::session {

Status wipe_this_device(CoreSession& core, const std::function<void()>& self_revoke) {
  // One atomic swap, so of two racing callers only one sees false and may later clear the mark.
  const bool was_set = core.revoked_mark().exchange(true, std::memory_order_acq_rel);
  if (self_revoke) self_revoke();
  auto wiped = wipe_local_account(core, identity::WipeCause::SignOut);
  if (!wiped && !was_set) core.revoked_mark().store(false, std::memory_order_release);
  return wiped;
}

Status wipe_local_account(CoreSession& core, identity::WipeCause cause) {
  return core.wipe_lock().with([&](std::monostate&) -> Status {
    sign_out_teardown(core);
    auto wiped = identity::wipe_local_identity(core.identity_context(), core.wipe_participants(), cause);
    // A failed wipe keeps the roster, though the teardown has already run.
    if (!wiped) return wiped;
    core.set_roster(nullptr);
    renew_nearby_identity(core);
    return {};
  });
}

}  // namespace qv::session
