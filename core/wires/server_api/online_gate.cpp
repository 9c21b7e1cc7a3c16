/*
 * Maps the platform's network cost class to an ApiStatus, asking afresh on each call and keeping
 * no state, so one answer doesn't bind the next.
 */
#include "core/wires/server_api/online_gate.h"

#include <string>

#include "core/obs/log.h"
#include "core/platform/net_cost/net_cost.h"
#include "core/wires/server_api/server_api_names.h"

namespace qv::wires {

ApiStatus server_verb_online_gate() {
  if (platform::current_network_cost() != platform::NetCostClass::Offline) return {};
  log::debug(kServerApiLogTarget, std::string("server verb skipped: ") + std::string(kOfflineMessage));
  return api_fail(ServerApiError::of(ServerApiErrorKind::Transport, std::string(kOfflineMessage)));
}

}  // namespace qv::wires
