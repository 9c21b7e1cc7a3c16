// WifiPower: this computer's Wi-Fi radio, as the Wi-Fi switch-on command and
// the local radio report need it: whether there is a Wi-Fi interface, whether
// the radio is on, and switching it on. The Linux adapter speaks to
// NetworkManager (wifi_power_nm.h); tests use a fake.
//
// Every call may block on the system bus for a moment: call from an offload
// thread, never the UI thread or a runtime worker.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace qv::platform {

class WifiPower {
 public:
  virtual ~WifiPower() = default;
  // True when the computer has at least one Wi-Fi interface.
  virtual bool has_interface() = 0;
  // True when the Wi-Fi radio is switched on.
  virtual bool powered() = 0;
  // Switches the radio on; the system's error text when it refuses.
  virtual std::expected<void, std::string> power_on() = 0;
};

}  // namespace qv::platform
