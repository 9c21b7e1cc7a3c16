// The "capabilities" member: what the radios and the direct Wi-Fi platform
// can do, as last reported. Nothing here probes a radio.
//
// The BLE link registers a provider that reads its stored radio capabilities
// under "ble_caps lock" (none until the radio reported them); the direct
// Wi-Fi flags come from `peer_wifi_caps`; the radio states are the
// `radio_avail` rows read under that table's lock.
#pragma once

#include <array>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/sm/radio_avail_table.h"
#include "core/platform/peer_wifi/peer_wifi_caps.h"

namespace qv::introspect {

struct BleRadioCapsRead {
  std::optional<std::array<bool, 4>> flags;  // the four capability flags in order; none: not reported yet
};

// The `radio_avail` state of each radio, indexed by sm::Radio; none: no row.
using RadioStatesRead = std::array<std::optional<sm::RadioState>, 4>;

// Reads the four rows under the table's lock, once.
RadioStatesRead read_radio_states(const sm::RadioAvailTable& table);

// "available", "off", "denied" or "no-api".
std::string_view radio_state_label(sm::RadioState s);

// {"ble_peripheral": the first two BLE flags both set, "host_keeps_sta",
//  "join_keeps_sta", "join_needs_prompt", "note",
//  "radios": {"awdl","ble","wifi-ap","wifi-sta"} each a state label or null}
nlohmann::json capabilities_value(const BleRadioCapsRead& ble, const platform::PeerWifiCaps& peer_wifi,
                                  const RadioStatesRead& radios);

}  // namespace qv::introspect
