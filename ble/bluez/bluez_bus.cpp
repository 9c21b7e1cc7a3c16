// The D-Bus helpers of the BlueZ back-end and the adapter's state as a
// manager state.
#include "ble/bluez/bluez_platform_internal.h"

namespace qv::ble::bluez {

std::optional<gatt::GattError> error_of(GError* e) {
  if (!e) return std::nullopt;
  gatt::GattError out{false, e->code, e->message};
  g_error_free(e);
  return out;
}

gatt::GattError connect_error(gatt::GattError e) {
  // BlueZ answers a connection the air lost on the way (an abort, a page
  // timeout, a busy controller) with org.bluez.Error.Failed or InProgress;
  // these are the platform's "connection failed", which the actor retries.
  // A call that timed out is its "connection timeout". Anything else (not
  // ready, no such device, refused) stays BlueZ's own and is not retried.
  const bool lost = e.description.find("org.bluez.Error.Failed") != std::string::npos ||
                    e.description.find("org.bluez.Error.InProgress") != std::string::npos;
  const bool timed_out = e.description.find("Timeout was reached") != std::string::npos;
  if (lost || timed_out) {
    e.platform_domain = true;
    e.code = lost ? 10 : 6;
  }
  return e;
}

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" -> "AA:BB:CC:DD:EE:FF".
std::string address_of_path(std::string_view path) {
  const auto at = path.rfind("/dev_");
  if (at == std::string_view::npos) return std::string(path);
  std::string a(path.substr(at + 5));
  for (char& c : a) {
    if (c == '_') c = ':';
  }
  return a;
}

// A connection of our own to the system bus (not the process's shared one,
// which would outlive a bus that went away); null when there is none.
GDBusConnection* open_system_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

// Calls `fn` with each object org.bluez manages and its interfaces; the
// D-Bus error name when the list could not be had ("" on success).
std::string each_bluez_object(GDBusConnection* bus, int timeout_ms,
                              const std::function<void(const gchar* path, GVariant* ifaces)>& fn) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBluez, "/", "org.freedesktop.DBus.ObjectManager",
                                                "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
  if (!reply) {
    gchar* remote = g_dbus_error_get_remote_error(err);
    std::string name = remote ? remote : "unreachable";
    g_free(remote);
    g_clear_error(&err);
    return name;
  }
  GVariant* objects = g_variant_get_child_value(reply, 0);
  GVariantIter it;
  g_variant_iter_init(&it, objects);
  const gchar* path = nullptr;
  GVariant* ifaces = nullptr;
  while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
    fn(path, ifaces);
    g_variant_unref(ifaces);
  }
  g_variant_unref(objects);
  g_variant_unref(reply);
  return {};
}

void close_bus(GDBusConnection* bus) {
  if (!bus) return;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

gatt::ManagerState manager_state_of(bool bus_reached, const std::string& error_name, bool adapter_found, bool powered) {
  if (error_name == "org.freedesktop.DBus.Error.AccessDenied" || error_name == "org.bluez.Error.NotAuthorized") {
    return gatt::ManagerState::Unauthorized;
  }
  if (!bus_reached || !error_name.empty() || !adapter_found) return gatt::ManagerState::Unsupported;
  return powered ? gatt::ManagerState::PoweredOn : gatt::ManagerState::PoweredOff;
}

bool bluez_adapter_present() {
  GDBusConnection* bus = open_system_bus();
  if (!bus) return false;
  bool found = false;
  (void)each_bluez_object(bus, 2000, [&](const gchar*, GVariant* ifaces) {
    if (GVariant* a = g_variant_lookup_value(ifaces, "org.bluez.Adapter1", nullptr)) {
      found = true;
      g_variant_unref(a);
    }
  });
  close_bus(bus);
  return found;
}

}  // namespace qv::ble::bluez
