// The direct Wi-Fi rung of a send that started on the LAN: when the LAN path
// dies mid-file and both devices advertise peer Wi-Fi, opening it forms a
// group over the session's control (by then on BLE), proves the receiver's
// address on the group, and opens the data path there. The heal walk opens it
// like any other rung, so the send goes on in the same session from the
// receiver's committed block. The group's release is handed to the send's
// supervisor, which lets the group go once the send leaves the class.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/ports/transports/data_rung.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/peer_wifi/state/peer_wifi_env.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::nearby {

struct GroupAtCutInputs {
  sessions::SessionId session_id{};
  std::string own_device_id;
  std::string peer_device_id;
  wires::PeerWifiCapsAdv peer_caps;  // what the receiver advertised during the pick
  peer_wifi::PeerWifiEnv env;
  std::weak_ptr<ControlMirror> control;  // the session's control mirror
  SealLine seal_line;                    // puts the line proved over the group under the session's seal
  ProbeContext probe;                    // the session's probe (its data port included)
  sessions::GuidanceRegistry* registry = nullptr;
  // The data rung at a base URL on the group (binding to the group's interface).
  std::function<std::shared_ptr<ports::DataRung>(std::string base_url)> rung_at;
  // Takes the formed group's release (the supervisor's bridge slot).
  std::function<void(std::function<void()>)> keep_release;
};

// None unless this device has an adapter, both adverts offer a lane, and the
// pick gave the peer's advert.
std::shared_ptr<ports::DataRung> group_at_cut_rung(GroupAtCutInputs in,
                                                   const std::optional<wires::PeerWifiCapsAdv>& peer_caps);

}  // namespace qv::nearby
