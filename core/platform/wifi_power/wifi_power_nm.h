// WifiPower over NetworkManager on the system bus: a device of type Wi-Fi is
// an interface, the manager's "WirelessEnabled" property is the radio switch.
// A bus or manager that cannot be reached reads as no interface.
#pragma once

#include <memory>

#include "core/platform/wifi_power/wifi_power.h"

namespace qv::platform {

std::unique_ptr<WifiPower> make_network_manager_wifi_power();

}  // namespace qv::platform
