/*
 * Ties DiscoveryRestart to the account's life: sign-out reports the account as gone, while the
 * other step asks the identity state and passes on the answer.
 */
#include "core/session/discovery/discovery_restart_hooks.h"

#include "core/identity/state/provisioning.h"
#include "core/session/core_session.h"
#include "core/session/session_hooks.h"

namespace qv::session {

void join_discovery_restart_session_hooks(SessionHooks& hooks) {
  hooks.join({HookPoint::SignOutTeardown, -1, "lan discovery", [](CoreSession& core) -> Status {
                // The loss is passed as a fixed false, without asking whether an account is still
                // installed.
                core.discovery_restart().on_account_change(false);
                return {};
              }});
}

void restart_discovery_after_change(CoreSession& core) {
  core.discovery_restart().on_account_change(identity::account_installed(core.identity_context()));
}

}  // namespace qv::session
