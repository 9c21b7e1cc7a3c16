/*
 * Powers the radio on when needed, comparing capability readings taken around that step to decide
 * whether to notify.
 */
#include "desktop/commands/wifi_switch_on.h"

#include <fmt/format.h>

namespace qv::desktop {

Status switch_wifi_on(platform::WifiPower& radio, const std::function<platform::PeerWifiCaps()>& caps,
                      const std::function<void()>& caps_changed) {
  // Must be read before power_on; a later reading would already hold the new flags and hide the
  // change.
  const platform::PeerWifiCaps before = caps();
  if (!radio.has_interface()) return fail(ErrorKind::InvalidArgument, "this computer has no Wi-Fi interface");
  if (!radio.powered()) {
    if (auto on = radio.power_on(); !on) {
      return fail(ErrorKind::InvalidArgument, fmt::format("Wi-Fi could not be switched on: {}", on.error()));
    }
  }
  if (caps() != before) caps_changed();
  return {};
}

}  // namespace qv::desktop
