#include "core/session/nearby_host/ble_gossip.h"

#include <optional>
#include <string>

#include "core/services/nearby/nearby_host.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"

namespace qv::nearby {

namespace {

// The recorded handle of `device_id` when it is a link authenticated as that device.
std::optional<std::string> proven_handle(session::CoreSession& core, std::string_view device_id) {
  auto host = core_nearby_host(core.shared_from_this());
  auto handle = host ? host->lookup_ble_handle(device_id) : std::nullopt;
  if (!handle || !host->authenticated_ble_peer_for(*handle, device_id)) return std::nullopt;
  return handle;
}

}  // namespace

bool send_gossip_over_ble(session::CoreSession& core, std::string_view device_id, const wires::ControlMessage& message) {
  auto handle = proven_handle(core, device_id);
  if (!handle) return false;
  auto link = ble::session_ble_link(core);
  return link && link->send_sealed_on_conn(*handle, device_id, message).has_value();
}

bool ble_gossip_link_proven(session::CoreSession& core, std::string_view device_id) {
  return proven_handle(core, device_id).has_value();
}

}  // namespace qv::nearby
