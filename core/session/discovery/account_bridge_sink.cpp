/*
 * Turns what the account bridge hears into rows of the nearby registry, through three callbacks
 * that share one weak session handle. A heard id passes the revoked set and the roster before it
 * becomes a LAN advert; withdrawal reports the same id as lost, and the shown query reads the
 * registry back to see whether the row still stands. Each callback locks the handle for the length
 * of its own call, so the sink does not keep the session alive.
 */
#include "core/session/discovery/account_bridge_sink.h"

#include <set>

#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/roster/roster_store.h"
#include "core/services/discovery/unified_registry.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"

namespace qv::session {
namespace account_bridge_sink_detail {

// The sighting of `device_id` when it is a device of this account to show.
std::optional<discovery::NearbyDevice> sighting_of(CoreSession& core, const std::string& device_id,
                                                   const discovery::LanSocketAddr& endpoint) {
  const bool pending_revocation =
      core.revoked_devices().with([&](const std::set<std::string>& s) { return s.contains(device_id); });
  if (pending_revocation) return std::nullopt;
  auto roster = core.roster();
  if (!roster) return std::nullopt;
  for (const auto& e : identity::roster_device_list(*roster)) {
    auto body = identity::decode_cert_body(e.body);
    // The id is derived from the certificate body and compared with the heard one. An entry whose
    // body does not decode is passed over, so one bad entry does not hide the rest.
    if (!body || identity::key_id_hex(body->did) != device_id) continue;
    discovery::NearbyDevice d;
    d.device_id = device_id;
    d.display_name = body->name.empty() ? device_id.substr(0, 8) : body->name;
    d.device_type = body->type.empty() ? "unknown" : body->type;
    d.control_addr = discovery::lan_socket_addr_text(endpoint);
    return d;
  }
  return std::nullopt;
}

}  // namespace account_bridge_sink_detail

discovery::BridgeSink session_bridge_sink(std::weak_ptr<CoreSession> weak) {
  discovery::BridgeSink sink;
  sink.bridge = [weak](const std::string& id, const discovery::LanSocketAddr& at, bool) {
    auto core = weak.lock();
    if (!core) return false;
    auto d = account_bridge_sink_detail::sighting_of(*core, id, at);
    if (!d) return false;
    auto routing = nearby::session_nearby_routing(*core);
    if (!routing) return false;
    (*routing)->registry().upsert_lan_advert(*d);
    return true;
  };
  sink.withdraw = [weak](const std::string& id) {
    auto core = weak.lock();
    if (!core) return;
    if (auto routing = nearby::session_nearby_routing_if_made(*core)) routing->registry().lan_lost(id);
  };
  sink.shown = [weak](const std::string& id, const discovery::LanSocketAddr& at) {
    auto core = weak.lock();
    if (!core) return false;
    auto routing = nearby::session_nearby_routing_if_made(*core);
    if (!routing) return false;
    const std::string text = discovery::lan_socket_addr_text(at);
    for (const auto& row : routing->registry().snapshot()) {
      // The address is compared as text from the same formatter that sighting_of uses, so a device
      // heard at a new port counts as not shown, and so does a row that is off the LAN.
      if (row.device_id == id && row.on_lan && row.lan_control_addr == text) return true;
    }
    return false;
  };
  return sink;
}

}  // namespace qv::session
