// The work of open_wifi_settings: switch this computer's Wi-Fi radio on and,
// when that changed what direct Wi-Fi can do, tell the core once. Needs no
// core. Blocking (the radio port talks to the system bus): run on an offload
// thread.
#pragma once

#include <functional>
#include <string>

#include "core/domain/error.h"
#include "core/platform/peer_wifi/peer_wifi_caps.h"
#include "core/platform/wifi_power/wifi_power.h"

namespace qv::desktop {

// Reads the capabilities, switches the radio on unless it is on, reads them
// again and calls `caps_changed` when any flag differs. Errors (the radio is
// left as it was): InvalidArgument "this computer has no Wi-Fi interface",
// "Wi-Fi could not be switched on: {}" with the system's text.
Status switch_wifi_on(platform::WifiPower& radio, const std::function<platform::PeerWifiCaps()>& caps,
                      const std::function<void()>& caps_changed);

}  // namespace qv::desktop
