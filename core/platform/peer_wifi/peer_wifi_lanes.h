// The lane readers over the registered direct Wi-Fi adapter: its three lane
// states (recorded in the `radio_avail` table), whether any direct radio can
// be used, and the system prompt that enables a lane.
//
// Each takes the registry lock only to copy the adapter out, then asks the
// adapter with no lock held; the adapter may block, so core tasks call these
// inside run_blocking. Thread-safe.
#pragma once

#include "core/domain/error.h"
#include "core/platform/clocks.h"
#include "core/platform/peer_wifi/peer_wifi_group.h"

namespace qv::sm {
class RadioAvailTable;
}

namespace qv::platform {

class PeerWifiRegistry;

// The adapter's lane states (all unavailable without one), with the registry's
// cached join-AP state in place of the adapter's when present; each lane is
// recorded in `radios` with the cause "peer-wifi-lanes".
PlatformLaneStates peer_wifi_lane_states(PeerWifiRegistry& registry, sm::RadioAvailTable& radios,
                                         const Clock& clock = system_clock());
PlatformLaneStates peer_wifi_lane_states();

// Refreshes the lane states and answers whether the host AP, join AP or AWDL
// row of `radios` says available.
bool any_direct_radio_available(PeerWifiRegistry& registry, sm::RadioAvailTable& radios,
                                const Clock& clock = system_clock());
bool any_direct_radio_available();

// The adapter's request_enable; success without a call when none is registered.
Status peer_wifi_request_enable(PeerWifiRegistry& registry);
Status peer_wifi_request_enable();

}  // namespace qv::platform
