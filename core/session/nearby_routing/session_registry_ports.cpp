#include "core/session/nearby_routing/session_registry_ports.h"

#include "core/identity/cert/cert_body.h"
#include "core/identity/roster/roster_store.h"

namespace qv::nearby {

Result<bool> SessionRegistryPorts::on_own_roster(std::string_view device_id) const {
  auto roster = roster_ ? roster_() : nullptr;
  if (!roster || device_id.empty() || device_id == roster->self_device_id()) return false;
  return roster->snapshot().entries.contains(std::string(device_id));
}

std::vector<discovery::BleRosterDevice> SessionRegistryPorts::ble_roster_devices() {
  std::vector<discovery::BleRosterDevice> out;
  auto roster = roster_ ? roster_() : nullptr;
  if (!roster) return out;
  const std::string self = roster->self_device_id();
  for (const auto& [id, entry] : roster->snapshot().entries) {
    if (id == self) continue;
    auto body = identity::decode_cert_body(entry.cert_cbor);
    if (!body) continue;  // a certificate that does not decode is skipped
    out.push_back(discovery::BleRosterDevice{body->did, body->name, body->type});
  }
  return out;
}

bool SessionRegistryPorts::is_account_sibling(std::string_view device_id) {
  return on_own_roster(device_id).value_or(false);
}

}  // namespace qv::nearby
