#include "core/session/server_signal/same_account_presence.h"

#include <set>
#include <string>

#include "core/services/discovery/account_rows.h"
#include "core/services/discovery/unified_registry.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/roster_relabel/roster_devices.h"
#include "core/session/server_signal/signal_session.h"

namespace qv::session {

namespace detail_same_account_presence {

// A set older than this, with the link down, no longer says who is online.
constexpr std::int64_t kServerContactStaleSecs = 60;

}  // namespace detail_same_account_presence
using namespace detail_same_account_presence;

void refresh_same_account_presence(CoreSession& session) {
  auto routing = nearby::session_nearby_routing_if_made(session);
  if (!routing) return;
  const std::optional<std::set<std::string>> online = same_account_online(session);
  const bool link_up = live_signal_client(session) != nullptr;
  if (!link_up && !online) return;
  bool all_offline = false;
  if (!link_up) {
    const auto now = static_cast<std::int64_t>(session.clock().unix_ms() / 1000);
    const std::int64_t last = session.account_live_times().last_server_contact_secs.load();
    all_offline = now - last > kServerContactStaleSecs;
  }
  std::set<std::string> with_rows;
  if (!online) {
    for (const auto& row : routing->registry().snapshot())
      if (row.device_id) with_rows.insert(*row.device_id);
  }
  const auto self = session.identity().current_device_id();
  auto& registry = routing->registry();
  for (const auto& device : list_roster_devices(session)) {
    if (self && device.device_id == self->text()) continue;
    bool is_online = false;
    if (!online) {
      if (!with_rows.contains(device.device_id)) continue;
      is_online = true;
    } else {
      is_online = !all_offline && online->contains(device.device_id);
    }
    discovery::upsert_same_account_row(registry, device.device_id, is_online, device.name);
  }
}

void note_signal_peer_offline(CoreSession& session, std::string_view peer) {
  auto routing = nearby::session_nearby_routing_if_made(session);
  if (routing) routing->registry().set_relay_presence(peer, false);
}

}  // namespace qv::session
