#include "core/platform/peer_wifi/peer_wifi_lanes.h"

#include "core/domain/sm/radio_avail_table.h"
#include "core/domain/sm/transition.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"

namespace qv::platform {
namespace detail_peer_wifi_lanes {

sm::RadioState radio_state_of(const PlatformLaneState& lane) {
  switch (lane.kind) {
    case PlatformLaneState::Kind::Ready: return sm::RadioState::Available;
    case PlatformLaneState::Kind::Disabled:
      return lane.reason == PlatformLaneState::Reason::RadioOff ? sm::RadioState::Off : sm::RadioState::Denied;
    case PlatformLaneState::Kind::Unavailable: return sm::RadioState::NoApi;
  }
  return sm::RadioState::NoApi;
}

}  // namespace detail_peer_wifi_lanes

PlatformLaneStates peer_wifi_lane_states(PeerWifiRegistry& registry, sm::RadioAvailTable& radios, const Clock& clock) {
  std::optional<PlatformLaneState> cached;
  const auto adapter = registry.with([&](const PeerWifiRegistryState& r) {
    cached = r.join_lane_cache;
    return r.adapter;
  });
  PlatformLaneStates lanes{PlatformLaneState::unavailable(), PlatformLaneState::unavailable(),
                           PlatformLaneState::unavailable()};
  if (adapter) lanes = adapter->lane_states();
  if (cached) lanes[kJoinApLane] = *cached;
  const std::int64_t now = sm::to_row_ms(clock.mono_ms());
  using detail_peer_wifi_lanes::radio_state_of;
  radios.apply(sm::Radio::WifiAp, radio_state_of(lanes[kHostApLane]), false, now, sm::kCausePeerWifiLanes);
  radios.apply(sm::Radio::WifiSta, radio_state_of(lanes[kJoinApLane]), false, now, sm::kCausePeerWifiLanes);
  radios.apply(sm::Radio::Awdl, radio_state_of(lanes[kAwdlLane]), false, now, sm::kCausePeerWifiLanes);
  return lanes;
}

PlatformLaneStates peer_wifi_lane_states() { return peer_wifi_lane_states(peer_wifi_registry(), sm::radio_avail_table()); }

bool any_direct_radio_available(PeerWifiRegistry& registry, sm::RadioAvailTable& radios, const Clock& clock) {
  peer_wifi_lane_states(registry, radios, clock);
  for (sm::Radio r : {sm::Radio::WifiAp, sm::Radio::WifiSta, sm::Radio::Awdl}) {
    const bool has_row = radios.read([&](const sm::RadioAvailRows& rows) { return rows.find(r) != nullptr; });
    if (has_row && !radios.state(r)) return true;
  }
  return false;
}

bool any_direct_radio_available() { return any_direct_radio_available(peer_wifi_registry(), sm::radio_avail_table()); }

Status peer_wifi_request_enable(PeerWifiRegistry& registry) {
  const auto adapter = registry.adapter();
  if (!adapter) return {};
  return adapter->request_enable();
}

Status peer_wifi_request_enable() { return peer_wifi_request_enable(peer_wifi_registry()); }

}  // namespace qv::platform
