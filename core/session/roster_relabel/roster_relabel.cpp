/*
 * Passes roster events on to the shell's listener and, on a roster change, first relabels the
 * registry of the session's nearby routing. The core is held weakly and the shell may be null, so
 * either step can drop out without stopping the other.
 */
#include "core/session/roster_relabel/roster_relabel.h"

#include "core/services/discovery/unified_registry.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/roster_relabel/roster_devices.h"

namespace qv::session {

std::vector<std::pair<std::string, std::string>> roster_names(CoreSession& core,
                                                              const std::vector<identity::SignedCertBody>& roster) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& view : roster_device_views(core, roster)) out.emplace_back(std::move(view.device_id), std::move(view.name));
  return out;
}

void RosterRelabel::on_roster_updated(std::vector<identity::SignedCertBody> roster) {
  if (auto core = core_.lock()) {
    // With no routing made yet, the relabel is skipped.
    if (auto routing = nearby::session_nearby_routing_if_made(*core)) {
      routing->registry().relabel_roster(roster_names(*core, roster));
    }
  }
  // The roster is moved only after the relabel has read it; moving it earlier would leave
  // `roster_names` a moved-from list.
  if (shell_) shell_->on_roster_updated(std::move(roster));
}

void RosterRelabel::on_account_revoked(std::string account_id, std::string handle) {
  if (shell_) shell_->on_account_revoked(std::move(account_id), std::move(handle));
}

}  // namespace qv::session
