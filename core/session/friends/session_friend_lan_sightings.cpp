/*
 * Binds the friend LAN mirror to a session. A recognised sighting is stored first and then shown
 * as presence; the ports give the mirror its view of contacts, routing and the unified list, and a
 * task ticks over the stored sightings until its flag is set or the session is gone. The ports
 * hold the session weakly, so none of them keeps it alive between ticks.
 */
#include "core/session/friends/session_friend_lan_sightings.h"

#include <algorithm>

#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/wait_clock.h"
#include "core/services/friends/contact_store.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/nearby_routing/session_nearby.h"

namespace qv::friends {
namespace detail_session_friend_lan_sightings {

const WaitClock& mirror_wait_clock(session::CoreSession& core) {
  const auto* w = dynamic_cast<const WaitClock*>(&core.clock());
  return w ? *w : system_wait_clock();
}

// The routing keeps its registry alive while held.
std::shared_ptr<nearby::NearbyRouting> routing_of(const std::weak_ptr<session::CoreSession>& weak) {
  auto c = weak.lock();
  return c ? nearby::session_nearby_routing_if_made(*c) : nullptr;
}

}  // namespace detail_session_friend_lan_sightings

using namespace detail_session_friend_lan_sightings;

void record_friend_lan_sighting(session::CoreSession& core, const std::string& account,
                                const discovery::NearbyDevice& sighting) {
  core.friends().lan_sightings.with(
      [&](FriendLanSightings& s) { s.record(sighting.device_id, account, sighting); });
  unified_friend_presence(core, account, sighting.control_addr);
}

// No run's flag is passed, so discovery_running answers false throughout this call, even if a
// mirror is still running.
void refeed_session_friend_lan_sightings(session::CoreSession& core) {
  refeed_friend_lan_sightings(core.friends().lan_sightings,
                              session_friend_lan_mirror_ports(core.weak_from_this(), nullptr));
}

// Once the session is gone, the questions answer false or an empty account and the actions do
// nothing.
FriendLanMirrorPorts session_friend_lan_mirror_ports(std::weak_ptr<session::CoreSession> weak,
                                                     std::shared_ptr<const std::atomic<bool>> stopped) {
  FriendLanMirrorPorts p;
  // A null flag means no run: null gives false, an unset flag true, a set flag false.
  p.discovery_running = [stopped] { return stopped && !stopped->load(); };
  p.own_account = [weak]() -> std::string {
    auto c = weak.lock();
    if (!c) return {};
    auto own = c->identity().current_account_id();
    return own ? own->text() : std::string();
  };
  p.is_friend = [weak](const std::string& account) {
    auto c = weak.lock();
    return c && c->friends().contacts.with(
                    [&](const ContactStore& s) { return contact_level_of(s.fields, account) == 0; });
  };
  p.row_has_lan_leg = [weak](const std::string& device, const std::string& addr) {
    auto routing = routing_of(weak);
    if (!routing) return false;
    const auto rows = routing->registry().snapshot();
    return std::ranges::any_of(rows, [&](const discovery::UnifiedDeviceRow& r) {
      return (r.key == device || r.device_id == device) && r.on_lan && r.lan_control_addr == addr;
    });
  };
  p.device_in_account_set = [weak](const std::string& device, const std::string& account) {
    auto c = weak.lock();
    if (!c) return false;
    const auto known = unified_friend_devices(*c, account);
    return std::ranges::find(known, device) != known.end();
  };
  // The sighting enters the unified list as a heard advert of a known friend device does.
  p.feed_sighting = [weak](const std::string& account, const discovery::NearbyDevice& d) {
    auto c = weak.lock();
    auto routing = c ? nearby::session_nearby_routing_if_made(*c) : nullptr;
    if (!routing) return;
    // The advert goes in first, so the friend's row update runs over a list that already holds the
    // device.
    routing->registry().upsert_lan_advert(d);
    update_unified_friend_rows(*c, account);
  };
  p.friend_presence = [weak](const std::string& account, const discovery::NearbyDevice& d) {
    if (auto c = weak.lock()) unified_friend_presence(*c, account, d.control_addr);
  };
  p.update_friend_row = [weak](const std::string& account) {
    if (auto c = weak.lock()) update_unified_friend_rows(*c, account);
  };
  // The row the mirror fed loses its LAN leg; the device's next advert builds it again.
  p.resolve_sighting_alias = [weak](const std::string& key) {
    if (auto routing = routing_of(weak)) routing->registry().lan_lost(key);
  };
  return p;
}

// The task and the ports share the returned flag, so dropping the pointer doesn't stop the mirror;
// the caller must set it to true.
std::shared_ptr<std::atomic<bool>> start_friend_lan_mirror(session::CoreSession& core) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  const FriendLanMirrorPorts ports = session_friend_lan_mirror_ports(weak, stopped);
  // Returns false once the session is gone, which is how the loop learns to end without its flag.
  // Holding the session strongly here would let the loop keep it alive.
  auto tick = [weak, ports] {
    auto c = weak.lock();
    if (!c) return false;
    friend_lan_mirror_tick(c->friends().lan_sightings, ports);
    return true;
  };
  core.runtime()->spawn_tracked(core.tasks(), run_friend_lan_mirror(std::move(tick), mirror_wait_clock(core),
                                                                    core.friend_timings(), stopped));
  return stopped;
}

}  // namespace qv::friends
