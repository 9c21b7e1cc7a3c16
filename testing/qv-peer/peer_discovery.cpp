#include "testing/qv-peer/peer_discovery.h"

#include <thread>

#include "core/services/discovery/unified_registry.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"

namespace qv::peer {

Result<std::string> find_lan_control_addr(session::CoreSession& core, const std::string& device_id,
                                                    std::chrono::milliseconds timeout) {
  auto routing = nearby::session_nearby_routing(core);
  if (!routing) return std::unexpected(std::move(routing.error()));
  if (auto s = (*routing)->start_nearby_discovery(); !s) return std::unexpected(std::move(s.error()));
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& row : (*routing)->registry().snapshot()) {
      if (row.device_id == device_id && row.lan_control_addr) return *row.lan_control_addr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return fail(ErrorKind::PeerNotReachable, "device " + device_id + " not seen on the LAN");
}

}  // namespace qv::peer
