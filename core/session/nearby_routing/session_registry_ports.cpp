#include "core/session/nearby_routing/session_registry_ports.h"

#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/services/discovery/ble_identity_token.h"
#include "core/identity/roster/roster_store.h"
#include "core/transports/ble/ble_link.h"

namespace qv::nearby {

Result<bool> SessionRegistryPorts::on_own_roster(std::string_view device_id) const {
  auto roster = roster_ ? roster_() : nullptr;
  if (!roster || device_id.empty() || device_id == roster->self_device_id()) return false;
  // A revoked device the held roster still lists is no sibling.
  if (revoked_ && revoked_(device_id)) return false;
  return roster->snapshot().entries.contains(std::string(device_id));
}

std::vector<discovery::BleRosterDevice> SessionRegistryPorts::ble_roster_devices() {
  std::vector<discovery::BleRosterDevice> out;
  auto roster = roster_ ? roster_() : nullptr;
  if (!roster) return out;
  const std::string self = roster->self_device_id();
  for (const auto& [id, entry] : roster->snapshot().entries) {
    if (id == self || (revoked_ && revoked_(id))) continue;
    auto body = identity::decode_cert_body(entry.cert_cbor);
    if (!body) continue;  // a certificate that does not decode is skipped
    out.push_back(discovery::BleRosterDevice{body->did, body->name, body->type});
  }
  return out;
}

bool SessionRegistryPorts::is_account_sibling(std::string_view device_id) {
  return on_own_roster(device_id).value_or(false);
}

bool SessionRegistryPorts::may_dial_peer(std::string_view device_id) {
  auto link = ble_link_ ? ble_link_() : nullptr;
  return link && link->may_dial_peer(device_id);
}

void SessionRegistryPorts::reconnect_peer_upsert(std::string_view device_id, std::string_view addr) {
  if (auto link = ble_link_ ? ble_link_() : nullptr) link->reconnect_peer_upsert(device_id, addr);
}

// The sighted address is the device's: a dial to it, by the reconnect task or
// by a send, resolves to the device and is classified and proven as such.
void SessionRegistryPorts::reconnect_dialed_note(std::string_view device_id, std::string_view addr) {
  if (auto link = ble_link_ ? ble_link_() : nullptr) link->reconnect_dialed_note(device_id, addr);
}

void SessionRegistryPorts::arm_auto_reconnect(std::string_view device_id) {
  auto link = ble_link_ ? ble_link_() : nullptr;
  if (!link) return;
  // Two paired devices that sight each other would both dial, and their
  // crossing links share one conn id on each side, so the refused one's
  // first lines mark the kept one's proof stale and neither stays proven.
  // A crossing keeps the dial of the device with the lower visible key, so
  // that device dials at once and the other only after a while, should the
  // lower one never dial (it restarted without the pairing).
  // Two siblings that sight each other cross the same way, so the rule is
  // the same, by the token of the sibling's certified key.
  const auto& own = link->identity().visible_key_hex;
  if (auto record = lookup_pairing_record(device_id); record && own && *own > record->ble_token)
    return link->arm_auto_reconnect_after_peer(device_id);
  if (own && !lookup_pairing_record(device_id)) {
    for (const auto& sibling : ble_roster_devices()) {
      if (identity::key_id_hex(sibling.device_key) != device_id) continue;
      if (*own > discovery::ble_identity_token_hex(sibling.device_key)) return;
      break;
    }
  }
  link->arm_auto_reconnect(device_id);
}

}  // namespace qv::nearby
