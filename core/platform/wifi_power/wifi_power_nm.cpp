#include "core/platform/wifi_power/wifi_power_nm.h"

#include <gio/gio.h>

#include <optional>
#include <utility>

namespace qv::platform {
namespace wifi_power_nm_detail {

constexpr const char* kNmName = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr guint32 kNmDeviceTypeWifi = 2;
constexpr gint kCallTimeoutMs = 5'000;

struct ErrorText {
  GError* error = nullptr;
  ~ErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// A reply variant, released on scope exit.
struct Reply {
  GVariant* v = nullptr;
  explicit Reply(GVariant* value = nullptr) : v(value) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  Reply(Reply&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (v) g_variant_unref(v);
  }
};

class NmWifiPower final : public WifiPower {
 public:
  NmWifiPower() {
    ErrorText e;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e.error);
  }
  ~NmWifiPower() override {
    if (bus_) g_object_unref(bus_);
  }

  bool has_interface() override {
    if (!bus_) return false;
    ErrorText e;
    Reply devices{g_dbus_connection_call_sync(bus_, kNmName, kNmPath, "org.freedesktop.NetworkManager", "GetDevices",
                                              nullptr, G_VARIANT_TYPE("(ao)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                              nullptr, &e.error)};
    if (!devices.v) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(devices.v, "(ao)", &iter);
    const gchar* path = nullptr;
    bool found = false;
    while (!found && g_variant_iter_next(iter, "&o", &path)) {
      auto type = property(path, "org.freedesktop.NetworkManager.Device", "DeviceType");
      found = type && g_variant_is_of_type(type->v, G_VARIANT_TYPE_UINT32) &&
              g_variant_get_uint32(type->v) == kNmDeviceTypeWifi;
    }
    g_variant_iter_free(iter);
    return found;
  }

  bool powered() override {
    auto on = property(kNmPath, "org.freedesktop.NetworkManager", "WirelessEnabled");
    return on && g_variant_is_of_type(on->v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(on->v);
  }

  std::expected<void, std::string> power_on() override {
    if (!bus_) return std::unexpected("the system bus cannot be reached");
    ErrorText e;
    Reply r{g_dbus_connection_call_sync(
        bus_, kNmName, kNmPath, kProps, "Set",
        g_variant_new("(ssv)", "org.freedesktop.NetworkManager", "WirelessEnabled", g_variant_new_boolean(TRUE)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e.error)};
    if (!r.v) return std::unexpected(e.text());
    return {};
  }

 private:
  // The unboxed value of one property, or none.
  std::optional<Reply> property(const char* path, const char* iface, const char* name) {
    if (!bus_) return std::nullopt;
    ErrorText e;
    Reply r{g_dbus_connection_call_sync(bus_, kNmName, path, kProps, "Get", g_variant_new("(ss)", iface, name),
                                        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                        &e.error)};
    if (!r.v) return std::nullopt;
    Reply inner;
    g_variant_get(r.v, "(v)", &inner.v);
    return std::optional<Reply>(std::in_place, std::exchange(inner.v, nullptr));
  }

  GDBusConnection* bus_ = nullptr;
};

}  // namespace wifi_power_nm_detail

std::unique_ptr<WifiPower> make_network_manager_wifi_power() {
  return std::make_unique<wifi_power_nm_detail::NmWifiPower>();
}

}  // namespace qv::platform
