#include "core/session/nearby_host/ble_gossip.h"

#include "core/services/nearby/nearby_host.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"

namespace qv::nearby {

bool send_gossip_over_ble(session::CoreSession& core, std::string_view device_id, const wires::ControlMessage& message) {
  auto host = core_nearby_host(core.shared_from_this());
  auto handle = host ? host->lookup_ble_handle(device_id) : std::nullopt;
  if (!handle || !host->authenticated_ble_peer_for(*handle, device_id)) return false;
  auto link = ble::session_ble_link(core);
  return link && link->send_sealed_on_conn(*handle, device_id, message).has_value();
}

}  // namespace qv::nearby
