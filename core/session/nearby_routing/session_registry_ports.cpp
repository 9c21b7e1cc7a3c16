#include "core/session/nearby_routing/session_registry_ports.h"

#include "core/identity/roster/roster_store.h"

namespace qv::nearby {

Result<bool> SessionRegistryPorts::on_own_roster(std::string_view device_id) const {
  auto roster = roster_ ? roster_() : nullptr;
  if (!roster || device_id.empty() || device_id == roster->self_device_id()) return false;
  return roster->snapshot().entries.contains(std::string(device_id));
}

bool SessionRegistryPorts::is_account_sibling(std::string_view device_id) {
  return on_own_roster(device_id).value_or(false);
}

}  // namespace qv::nearby
