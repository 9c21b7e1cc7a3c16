/*
 * Answers whether a device has a live BLE connection; the CoreSession overload only fetches the
 * link and passes it on.
 */
#include "core/session/peer_links/offer_peer_link.h"

#include "core/session/core_session.h"
#include "core/transports/ble/ble_link.h"

namespace qv::session {

bool offer_peer_link(const ble::BleLink* link, std::string_view device_id) {
  if (!link) return false;
  auto handle = link->lookup_ble_handle(device_id);
  return handle && link->has_live_ble_conn(*handle);
}

bool offer_peer_link(CoreSession& core, std::string_view device_id) {
  // Copies the pointer out, so the link stays alive during the lookups, which run after the slot's
  // access has ended.
  auto link = core.ble_link_slot().with([](const auto& l) { return l; });
  return offer_peer_link(link.get(), device_id);
}

}  // namespace qv::session
