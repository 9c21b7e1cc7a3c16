#include "core/session/session_facade.h"

#include "core/identity/roster/roster_shared.h"
#include "core/identity/state/session_roster_identity.h"
#include "core/session/core_session.h"

namespace qv::session {

Result<identity::IdentityMaterial> session_identity_material(CoreSession& core) {
  return identity::keystore_identity_material(core.keystore());
}

Result<std::shared_ptr<identity::RosterStore>> session_current_roster(CoreSession& core) {
  if (auto cached = core.roster()) return cached;
  if (!identity::keystore_has_account(core.keystore())) return std::shared_ptr<identity::RosterStore>{};
  identity::SessionRosterIdentity who(core.identity_context());
  return identity::roster_shared(core.roster_slot(), core.data_dir(), who, core.clock());
}

accounts::AccountSummary session_account_summary(CoreSession& core) { return accounts::account_summary(core); }

Result<std::shared_ptr<lan::DiscoverySocket>> open_enroll_discovery_socket(CoreSession& core, std::uint16_t port) {
  return lan::lan_discovery_socket(port, core.multicast_interface_source(), false);
}

}  // namespace qv::session
