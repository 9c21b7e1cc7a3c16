// The served side of the BlueZ back-end: the GATT application (service, RX,
// TX) and the advertisement exported on the bus and registered with BlueZ.
#include "ble/bluez/bluez_platform_internal.h"

namespace qv::ble::bluez {

// Both registration paths call this first, because BlueZ calls back into these objects while it
// handles a registration. Whichever comes first exports all five; later calls see the stored ids
// and return. Without a bus nothing is exported, and a later call may try again.
void BluezPlatform::Impl::export_objects() {
  if (!registrations.empty() || !bus) return;
  // The lambdas capture nothing, as C function pointers require, and reach the Impl through the
  // user data, which must therefore outlive the registrations. The null entry is the setter: the
  // exported properties cannot be written.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* method,
         GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        static_cast<Impl*>(self)->method_call(path, iface, method, params, inv);
      },
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* prop, GError**,
         gpointer self) -> GVariant* { return static_cast<Impl*>(self)->property(path, prop); },
      nullptr,
      {}};
  auto reg = [&](const char* path, const char* iface) {
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, iface);
    const guint id = g_dbus_connection_register_object(bus, path, info, &vtable, this, nullptr, nullptr);
    // GDBus returns 0 when a registration fails, so just usable ids are stored.
    if (id) registrations.push_back(id);
  };
  reg(kAppPath, "org.freedesktop.DBus.ObjectManager");
  reg(kServicePath, "org.bluez.GattService1");
  reg(kRxPath, "org.bluez.GattCharacteristic1");
  reg(kTxPath, "org.bluez.GattCharacteristic1");
  reg(kAdvertPath, "org.bluez.LEAdvertisement1");
}

GVariant* BluezPlatform::Impl::strings(const std::vector<std::string>& v) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& s : v) g_variant_builder_add(&b, "s", s.c_str());
  return g_variant_builder_end(&b);
}

// Serves both the bus's property reads and interface_props, so the two give the same answers.
// Values come back floating for the caller to consume; a pair of path and name not listed here
// yields null.
GVariant* BluezPlatform::Impl::property(std::string_view path, std::string_view prop) {
  if (path == kServicePath) {
    if (prop == "UUID") return g_variant_new_string(service_uuid.c_str());
    if (prop == "Primary") return g_variant_new_boolean(TRUE);
  }
  if (path == kRxPath || path == kTxPath) {
    const bool rx = path == kRxPath;
    if (prop == "UUID") return g_variant_new_string((rx ? rx_uuid : tx_uuid).c_str());
    if (prop == "Service") return g_variant_new_object_path(kServicePath);
    if (prop == "Flags") return strings(rx ? std::vector<std::string>{"write", "write-without-response"}
                                           : std::vector<std::string>{"notify"});
  }
  if (path == kAdvertPath) {
    if (prop == "Type") return g_variant_new_string("peripheral");
    if (prop == "ServiceUUIDs") return strings(advert_uuids);
  }
  return nullptr;
}

// Builds the inner part of a GetManagedObjects entry, for example the service interface mapped to
// its UUID and Primary. Values are looked up by path alone, with iface used just as the key, so
// names may hold only properties that property() knows for that path; a null cannot go into the
// dictionary.
GVariant* BluezPlatform::Impl::interface_props(const char* path, const char* iface, std::initializer_list<const char*> names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  for (const char* n : names) g_variant_builder_add(&props, "{sv}", n, property(path, n));
  GVariantBuilder ifaces;
  g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
  g_variant_builder_add(&ifaces, "{sa{sv}}", iface, &props);
  return g_variant_builder_end(&ifaces);
}

// Each invocation has to be completed once. All branches do so before returning except WriteValue,
// which keeps the invocation until the actor has decided on the write.
void BluezPlatform::Impl::method_call(std::string_view path, std::string_view iface, std::string_view method, GVariant* params,
                 GDBusMethodInvocation* inv) {
  if (iface == "org.freedesktop.DBus.ObjectManager" && method == "GetManagedObjects") {
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    // The advert is not part of this tree, since it is registered through a separate manager by
    // its own path.
    g_variant_builder_add(&objects, "{o@a{sa{sv}}}", kServicePath,
                          interface_props(kServicePath, "org.bluez.GattService1", {"UUID", "Primary"}));
    for (const char* c : {kRxPath, kTxPath}) {
      g_variant_builder_add(&objects, "{o@a{sa{sv}}}", c,
                            interface_props(c, "org.bluez.GattCharacteristic1", {"UUID", "Service", "Flags"}));
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a{oa{sa{sv}}})", &objects));
    return;
  }
  if (path == kRxPath && method == "WriteValue") {
    GVariant* value = g_variant_get_child_value(params, 0);
    GVariant* options = g_variant_get_child_value(params, 1);
    gsize n = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
    gatt::WriteRequest r;
    r.characteristic = gatt::kRxCharacteristic;
    r.value.assign(bytes, bytes + n);
    // A lookup leaves its target alone when the key is missing or has another type, so the values
    // set beforehand are the defaults.
    guint16 offset = 0;
    g_variant_lookup(options, "offset", "q", &offset);
    r.offset = offset;
    const gchar* device = nullptr;
    // The device path is borrowed from options, so it has to be turned into the address before
    // options is released below.
    r.central = g_variant_lookup(options, "device", "&o", &device) ? address_of_path(device) : "unknown";
    guint16 mtu = 23;
    g_variant_lookup(options, "mtu", "q", &mtu);
    // A notification spends 3 bytes of the MTU on its header: 185 leaves 182, and the default 23
    // leaves 20. An MTU of 3 or less would wrap the unsigned result or leave nothing, so it falls
    // back to 20.
    r.max_update_length = mtu > 3 ? mtu - 3 : 20;
    {
      std::lock_guard lock(mu);
      r.id = ++next_write;
      // The invocation is stored under its id before the event is emitted, so that the answer,
      // however soon it comes, finds it. The writer is remembered too, because StopNotify names no
      // central.
      writes[r.id] = inv;
      writers[r.central] = r.max_update_length;
    }
    g_variant_unref(value);
    g_variant_unref(options);
    emit([r = std::move(r)](gatt::GattEvents& e) { e.write_requests({r}); });
    return;
  }
  if (path == kTxPath && (method == "StartNotify" || method == "StopNotify")) {
    const bool on = method == "StartNotify";
    std::map<std::string, std::size_t> gone;
    {
      std::lock_guard lock(mu);
      tx_notifying = on;
      // Swapping empties writers under the lock and lets the events go out after it is released. A
      // second StopNotify then finds nobody left to report.
      if (!on) gone.swap(writers);
    }
    for (const auto& [central, len] : gone) {
      emit([c = central](gatt::GattEvents& e) { e.unsubscribed(c, gatt::kTxCharacteristic); });
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (path == kAdvertPath && method == "Release") {
    // BlueZ has dropped the advert by itself, so the next register_advert must not unregister it
    // first.
    advert_registered = false;
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  // Anything else still gets an error reply, so the caller does not wait for its timeout.
  g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.NotSupported", "not supported");
}

void BluezPlatform::Impl::register_application(gatt::Uuid service) {
  export_objects();
  if (!bus || adapter.empty()) {
    // The caller waits for an event in any case, so a missing adapter is reported as a failed
    // service_added, marked as not being one of the platform's Bluetooth errors.
    emit([service](gatt::GattEvents& e) { e.service_added(service, gatt::GattError{false, 0, "no adapter"}); });
    return;
  }
  // The callback takes a single pointer but needs both the Impl and the service, so they travel in
  // a heap pair that the unique_ptr in the callback frees. The Impl has to live until the reply
  // arrives.
  auto* ctx_box = new std::pair<Impl*, gatt::Uuid>(this, service);
  g_dbus_connection_call(
      bus, kBluez, adapter.c_str(), "org.bluez.GattManager1", "RegisterApplication",
      g_variant_new("(oa{sv})", kAppPath, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::pair<Impl*, gatt::Uuid>> box(static_cast<std::pair<Impl*, gatt::Uuid>*>(p));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (reply) g_variant_unref(reply);
        box->first->emit([u = box->second, e = error_of(err)](gatt::GattEvents& ev) { ev.service_added(u, e); });
      },
      ctx_box);
}

void BluezPlatform::Impl::register_advert() {
  export_objects();
  if (!bus || adapter.empty()) {
    emit([](gatt::GattEvents& e) { e.advertising_started(gatt::GattError{false, 0, "no adapter"}); });
    return;
  }
  // BlueZ refuses a path that is already registered, so the old advert is withdrawn first. Its
  // reply is not awaited: D-Bus keeps the order of messages sent on one connection, so the removal
  // arrives before the new registration.
  if (advert_registered) {
    g_dbus_connection_call(bus, kBluez, adapter.c_str(), "org.bluez.LEAdvertisingManager1",
                           "UnregisterAdvertisement", g_variant_new("(o)", kAdvertPath), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
  // Set before the reply, so that another call made in the meantime withdraws this advert first;
  // the callback clears it again if the registration failed.
  advert_registered = true;
  g_dbus_connection_call(
      bus, kBluez, adapter.c_str(), "org.bluez.LEAdvertisingManager1", "RegisterAdvertisement",
      g_variant_new("(oa{sv})", kAdvertPath, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer self) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (reply) g_variant_unref(reply);
        auto e = error_of(err);
        if (e) static_cast<Impl*>(self)->advert_registered = false;
        static_cast<Impl*>(self)->emit([e](gatt::GattEvents& ev) { ev.advertising_started(e); });
      },
      this);
}

}  // namespace qv::ble::bluez
