// The shell's BleDiscoveryListener: every device the BLE layer finds becomes
// an onBleDeviceFound event {device_id, token (lowercase hex), rssi}; the
// first sighting of each device id also writes one console line. A new
// listener (each start of BLE control) starts with nobody reported.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/domain/named_mutex.h"
#include "core/transports/ble/ble_link_ports.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {

class ShellBleDiscoveryListener final : public ble::BleDiscoveryListener {
 public:
  // `console` receives the first-sighting line (standard error when empty).
  explicit ShellBleDiscoveryListener(std::shared_ptr<AppHandle> app,
                                     std::function<void(const std::string&)> console = nullptr)
      : app_(std::move(app)), console_(std::move(console)) {}

  void on_device_found(std::string_view device_id, crypto::ByteView token, std::int32_t rssi) override;

 private:
  std::shared_ptr<AppHandle> app_;
  std::function<void(const std::string&)> console_;
  NamedMutex<std::set<std::string, std::less<>>> reported_{"ble discovery reported lock"};
};

}  // namespace qv::desktop
