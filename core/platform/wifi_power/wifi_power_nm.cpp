#include "core/platform/wifi_power/wifi_power_nm.h"

#include "core/platform/dbus/gdbus_call.h"

namespace qv::platform {
namespace wifi_power_nm_detail {

constexpr const char* kNmName = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr guint32 kNmDeviceTypeWifi = 2;

class NmWifiPower final : public WifiPower {
 public:
  NmWifiPower() {
    GErrorSlot e;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e.error);
  }
  ~NmWifiPower() override {
    if (bus_) g_object_unref(bus_);
  }

  bool has_interface() override {
    GVariantRef devices = gdbus_call(bus_, kNmName, kNmPath, kNmName, "GetDevices", nullptr, G_VARIANT_TYPE("(ao)"));
    if (!devices) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(devices.get(), "(ao)", &iter);
    const gchar* path = nullptr;
    bool found = false;
    while (!found && g_variant_iter_next(iter, "&o", &path)) {
      auto type = gdbus_property(bus_, kNmName, path, "org.freedesktop.NetworkManager.Device", "DeviceType");
      found = type && g_variant_is_of_type(type->get(), G_VARIANT_TYPE_UINT32) &&
              g_variant_get_uint32(type->get()) == kNmDeviceTypeWifi;
    }
    g_variant_iter_free(iter);
    return found;
  }

  bool powered() override {
    auto on = gdbus_property(bus_, kNmName, kNmPath, kNmName, "WirelessEnabled");
    return on && g_variant_is_of_type(on->get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(on->get());
  }

  std::expected<void, std::string> power_on() override {
    if (!bus_) return std::unexpected("the system bus cannot be reached");
    std::string why;
    GVariantRef r = gdbus_call(bus_, kNmName, kNmPath, "org.freedesktop.DBus.Properties", "Set",
                               g_variant_new("(ssv)", kNmName, "WirelessEnabled", g_variant_new_boolean(TRUE)),
                               nullptr, &why);
    if (!r) return std::unexpected(why);
    return {};
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

}  // namespace wifi_power_nm_detail

std::unique_ptr<WifiPower> make_network_manager_wifi_power() {
  return std::make_unique<wifi_power_nm_detail::NmWifiPower>();
}

}  // namespace qv::platform
