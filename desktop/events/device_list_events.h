// The shell's listeners of the unified device list ("onUnifiedDeviceAppeared",
// "onUnifiedDeviceUpdated", "onUnifiedDeviceLost"), of the nearby scan
// ("onNearbyDeviceAppeared", "onNearbyDeviceLost", "onNearbyDiscoveryStopped")
// and of this device's visibility ("onNearbyVisibilityChanged"),
// with the payload writers they share with list_unified_devices.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/discovery/nearby_device.h"
#include "core/services/discovery/nearby_scan.h"
#include "core/services/discovery/unified_device_row.h"
#include "core/session/nearby_routing/visibility_listener.h"
#include "desktop/events/app_handle.h"

namespace qv::enroll {
class PeerCompatRecord;
}
namespace qv::session {
class CoreSession;
}

namespace qv::desktop {

// True when the row has a device id whose recorded build number is 0; false
// without a record (the core is gone).
bool unified_peer_needs_update(const discovery::UnifiedDeviceRow& row, const enroll::PeerCompatRecord* compat);

// The JSON array of the rows' views, in the order given.
std::string unified_rows_json(const std::vector<discovery::UnifiedDeviceRow>& rows,
                              const enroll::PeerCompatRecord* compat);
// {"device":view}
std::string unified_device_payload(const discovery::UnifiedDeviceRow& row, const enroll::PeerCompatRecord* compat);
// {"key":"<row key>"}
std::string unified_lost_payload(std::string_view key);
// {"device":{"device_id","display_name","device_type","advertised_tls_cert_fp","control_addr","os"}}
std::string nearby_appeared_payload(const discovery::NearbyDevice& device);
// {"device_id":"..."}
std::string nearby_lost_payload(std::string_view device_id);
// {"visible":true|false}
std::string nearby_visibility_payload(bool visible);
// {"reason":{"code","message","errorCode"}}
Status write_nearby_stopped_payload(std::string& out, QvError error);

// Reaches the core through a weak handle, only for the build numbers.
class ShellUnifiedListener final : public discovery::UnifiedListener {
 public:
  ShellUnifiedListener(std::shared_ptr<AppHandle> app, std::weak_ptr<session::CoreSession> core)
      : app_(std::move(app)), core_(std::move(core)) {}

  void on_device_appeared(const discovery::UnifiedDeviceRow& row) override;
  void on_device_updated(const discovery::UnifiedDeviceRow& row) override;
  void on_device_lost(const std::string& key) override;

 private:
  void emit_row(std::string_view name, const discovery::UnifiedDeviceRow& row);

  std::shared_ptr<AppHandle> app_;
  std::weak_ptr<session::CoreSession> core_;
};

class ShellNearbyDiscoveryListener final : public discovery::NearbyDiscoveryListener {
 public:
  explicit ShellNearbyDiscoveryListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void on_device_appeared(const discovery::NearbyDevice& device) override;
  void on_device_lost(const std::string& device_id) override;
  void on_discovery_stopped(const QvError& error) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

// "onNearbyVisibilityChanged" for every visibility change of the core.
class ShellVisibilityListener final : public nearby::VisibilityListener {
 public:
  explicit ShellVisibilityListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void on_visibility_changed(bool visible) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace qv::desktop
