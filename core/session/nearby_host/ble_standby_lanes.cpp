#include "core/session/nearby_host/ble_standby_lanes.h"

#include <algorithm>

#include "core/services/nearby/mirror/ble_standby.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/mux/mux_link.h"

namespace qv::nearby {
namespace detail_ble_standby_lanes {

bool holds_ble_wire(const ControlMirror& mirror, bool alive_only) {
  const auto wires = mirror.wires();
  return std::any_of(wires.begin(), wires.end(),
                     [&](const MirrorWireView& w) { return w.kind == WireKind::Ble && (w.alive || !alive_only); });
}

std::shared_ptr<ports::ControlTransport> sealed(const StandbySeal& seal, std::shared_ptr<ports::ControlTransport> lane) {
  return seal ? seal(std::move(lane)) : std::move(lane);
}

// This side's lane of a session on the peer's post-pairing link, under the
// session's seal.
SessionLaneOpener lane_opener(std::shared_ptr<ble::BleLink> link, std::shared_ptr<NearbyHostState> state) {
  return [link = std::move(link), state = std::move(state)](std::string_view peer,
                                                           const MirrorSessionId& sid) -> std::shared_ptr<ports::ControlTransport> {
    auto entry = state->peer_mirror(peer, sid);
    if (!entry) return nullptr;
    auto lane = link->mux_lane_open_local(peer, sid);
    if (!lane) return nullptr;
    return sealed(entry->second, std::move(lane));
  };
}

class CoreSessionLanes final : public ble::SessionLanePort {
 public:
  explicit CoreSessionLanes(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}

  bool wants_peer_lane(std::string_view peer, const wire::LaneId& sid) override {
    auto state = host_state();
    if (!state) return false;
    auto entry = state->peer_mirror(peer, sid);
    // A session already talking on the link (its anchor) reads it through
    // the listener; only a mirror without a live Ble wire takes a lane.
    return entry && !holds_ble_wire(*entry->first, true);
  }

  std::optional<bool> offer_standby_lane(std::string_view peer, const wire::LaneId& sid,
                                         std::shared_ptr<ports::ControlTransport> lane) override {
    auto state = host_state();
    if (!state) return std::nullopt;
    auto entry = state->peer_mirror(peer, sid);
    if (!entry) return std::nullopt;
    auto wire = sealed(entry->second, std::move(lane));
    return wire && entry->first->admit(WireKind::Ble, std::move(wire));
  }

  void link_adopted(std::string_view peer, std::string_view conn) override {
    auto core = core_.lock();
    if (!core) return;
    auto link = ble::session_ble_link(*core);
    auto state = session_nearby_host(*core);
    if (!link || !state) return;
    rearm_ble_standby_control(peer, conn, state->peer_mirrors(peer), lane_opener(link, state));
  }

 private:
  std::shared_ptr<NearbyHostState> host_state() const {
    auto core = core_.lock();
    return core ? session_nearby_host(*core) : nullptr;
  }
  std::weak_ptr<session::CoreSession> core_;
};

}  // namespace detail_ble_standby_lanes

using namespace detail_ble_standby_lanes;

std::shared_ptr<ble::SessionLanePort> make_session_lane_port(std::weak_ptr<session::CoreSession> core) {
  return std::make_shared<CoreSessionLanes>(std::move(core));
}

void arm_session_ble_standby(session::CoreSession& core, std::string_view peer, const SessionKey16& sid) {
  auto link = ble::session_ble_link(core);
  auto state = session_nearby_host(core);
  if (!link || !state) return;
  auto entry = state->peer_mirror(peer, sid);
  if (!entry || holds_ble_wire(*entry->first, false)) return;
  auto conn = link->lookup_ble_handle(peer);
  if (!conn) return;
  rearm_ble_standby_control(peer, *conn, {{sid, entry->first}}, lane_opener(link, state));
}

}  // namespace qv::nearby
