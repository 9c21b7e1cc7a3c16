// What the remove_device command runs: the checks that come first (an
// account, not this device, a device the account holds), then the key-chain
// check, the removal plan, the published rotation keys and the account-key
// rotation without the removed device.
//
// Blocks on the disk and the network: call it from a plain thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/identity/roster/roster_shared.h"
#include "core/identity/state/identity_context.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/session/device_removal/device_removal_host.h"

namespace qv::session {

class CoreSession;

struct RemovalContext {
  identity::IdentityContext identity;
  identity::RosterSlot* roster_slot = nullptr;
  std::shared_ptr<SafeRuntime> runtime;
  // The configured signalling server URL (the account server's API base is
  // derived from it); none while no server is configured.
  std::optional<std::string> signal_url;
  DeviceRemovalHooks hooks;
  // The session's server client (the self-healing one); none: a plain client
  // is made from signal_url.
  std::shared_ptr<ServerApi> api;
};

// The removal's answer: the account id. Errors, first met: NoAccount;
// InvalidArgument "cannot remove self (use wipe_account)"; the roster's;
// UnknownDevice (the id) for a device outside the local roster with no server
// configured, or outside the checked key chain too, or already removed; the
// key-chain check's, the key store's, the server steps' and the rotation's.
Result<std::string> remove_device_body(RemovalContext& ctx, std::string_view target);

// The hooks a removal on the core fills: it stops with the core, an
// installed rotation restarts the discovery under the new account key, and a
// changed roster reaches the roster listener.
DeviceRemovalHooks core_removal_hooks(CoreSession& core);

// The same over a core session, its server calls through the session's
// client (build_api_http_client) once a signalling server is configured
// (`signal_url`, else the session's own).
Result<std::string> remove_device_body(CoreSession& core, std::string_view target,
                                       std::optional<std::string> signal_url);

}  // namespace qv::session
