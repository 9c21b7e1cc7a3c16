/*
 * Asks the opener for a lane per session, in the order the mirrors are given, and hands each one
 * to ControlMirror::admit, which decides whether it replaces a wire, is appended or is refused.
 */
#include "core/services/nearby/mirror/ble_standby.h"

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"

namespace qv::nearby {

std::size_t rearm_ble_standby_control(std::string_view peer_device_id, std::string_view ble_conn_key,
                                      const std::vector<std::pair<MirrorSessionId, std::shared_ptr<ControlMirror>>>& mirrors,
                                      const SessionLaneOpener& open_lane) {
  std::size_t admitted_count = 0;
  for (const auto& [sid, mirror] : mirrors) {
    if (!mirror || !open_lane) continue;
    auto lane = open_lane(peer_device_id, sid);
    if (!lane) continue;
    // Refused when the mirror has no replaceable Ble wire and is already at kMaxWires; the log
    // line still appears then, with admitted false.
    const bool admitted = mirror->admit(WireKind::Ble, std::move(lane));
    admitted_count += admitted ? 1 : 0;
    log::info("qv::svc::control", "BLE re-armed as standby control on a live session mirror",
              {{"peer", peer_device_id.substr(0, 16)},
               {"session", crypto::hex_lower(sid).substr(0, 12)},
               {"conn", ble_conn_key.substr(0, 16)},
               {"admitted", admitted}});
  }
  return admitted_count;
}

}  // namespace qv::nearby
