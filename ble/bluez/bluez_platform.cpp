#include "ble/bluez/bluez_platform.h"

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

namespace qv::ble::bluez {

namespace {

constexpr char kBluez[] = "org.bluez";
constexpr char kAppPath[] = "/com/quorvane/ble";
constexpr char kServicePath[] = "/com/quorvane/ble/service0";
constexpr char kRxPath[] = "/com/quorvane/ble/service0/char0";
constexpr char kTxPath[] = "/com/quorvane/ble/service0/char1";
constexpr char kAdvertPath[] = "/com/quorvane/ble/advert0";

constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Primary" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="ReadValue"><arg type="a{sv}" direction="in"/><arg type="ay" direction="out"/></method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Flags" type="as" access="read"/>
  </interface>
  <interface name="org.bluez.LEAdvertisement1">
    <method name="Release"/>
    <property name="Type" type="s" access="read"/>
    <property name="ServiceUUIDs" type="as" access="read"/>
  </interface>
</node>)";

std::optional<gatt::GattError> error_of(GError* e) {
  if (!e) return std::nullopt;
  gatt::GattError out{false, e->code, e->message};
  g_error_free(e);
  return out;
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

}  // namespace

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

struct BluezPlatform::Impl {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;
  // --- the GLib thread's own ---
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  std::string adapter;
  bool looked_up = false;
  gatt::ManagerState state = gatt::ManagerState::Unknown;
  std::vector<guint> registrations;
  guint adapter_watch = 0, added_watch = 0, changed_watch = 0;
  bool advert_registered = false;
  bool scanning = false;
  std::vector<std::string> advert_uuids;
  std::string service_uuid, rx_uuid, tx_uuid;
  struct Device {
    std::string address;
    gatt::AdvertData advert;
    int rssi = 0;
    bool connected = false;
    bool resolved = false;
  };
  // What a central link found on a peer, under `mu` (read from the radio queue).
  struct Remote {
    std::vector<gatt::Uuid> services;
    std::vector<gatt::Uuid> chars;
    std::map<gatt::Uuid, std::string> char_paths;
    std::size_t max_write = 20;
    bool connected = false;
  };
  std::map<std::string, Remote> remotes;          // by peer address
  std::map<std::string, std::string> char_owner;  // characteristic path -> peer address
  guint char_watch = 0;
  std::map<std::string, Device> devices;  // by object path
  // --- shared ---
  std::atomic<gatt::ManagerState> peripheral{gatt::ManagerState::Unknown};
  std::mutex mu;
  std::map<std::uint64_t, GDBusMethodInvocation*> writes;
  // Centrals that wrote to our RX, with their update length, while our TX
  // notifies: BlueZ names no subscriber, so the writers stand for them.
  bool tx_notifying = false;
  std::map<std::string, std::size_t> writers;
  std::uint64_t next_write = 0;
  std::optional<gatt::RadioQueue> queue;
  std::weak_ptr<gatt::GattEvents> events;
  bool central_wanted = false, peripheral_wanted = false;

  Impl() {
    thread = std::thread([this] {
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
  }
  ~Impl() {
    // Quit from inside the loop: a quit before the loop first runs would be lost.
    run([this] { g_main_loop_quit(loop); });
    thread.join();
    for (auto& [id, inv] : writes) g_object_unref(inv);
    close_bus(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  // Runs `fn` on the GLib thread.
  void run(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  // Posts an event to the radio queue.
  void emit(std::function<void(gatt::GattEvents&)> fn) {
    if (!queue) return;
    boost::asio::post(*queue, [w = events, fn = std::move(fn)] {
      if (auto e = w.lock()) fn(*e);
    });
  }

  void report_state() {
    const gatt::ManagerState s = state;
    peripheral = s;
    if (central_wanted) emit([s](gatt::GattEvents& e) { e.central_state(s); });
    if (peripheral_wanted) emit([s](gatt::GattEvents& e) { e.peripheral_state(s); });
  }

  // Finds the adapter (once) and reports the state to the managers asked for.
  void look_up() {
    if (looked_up) {
      report_state();
      return;
    }
    looked_up = true;
    bus = open_system_bus();
    if (!bus) {
      state = manager_state_of(false, {}, false, false);
      report_state();
      return;
    }
    bool powered = false;
    const std::string error_name = each_bluez_object(bus, 5000, [&](const gchar* path, GVariant* ifaces) {
      GVariant* props = g_variant_lookup_value(ifaces, "org.bluez.Adapter1", G_VARIANT_TYPE("a{sv}"));
      if (props && adapter.empty()) {
        adapter = path;
        g_variant_lookup(props, "Powered", "b", &powered);
      }
      if (props) g_variant_unref(props);
      if (GVariant* dev = g_variant_lookup_value(ifaces, "org.bluez.Device1", G_VARIANT_TYPE("a{sv}"))) {
        update_device(path, dev, false);
        g_variant_unref(dev);
      }
    });
    state = manager_state_of(true, error_name, !adapter.empty(), powered);
    if (!adapter.empty()) watch_adapter();
    report_state();
  }

  void watch_adapter() {
    adapter_watch = g_dbus_connection_signal_subscribe(
        bus, kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", adapter.c_str(), "org.bluez.Adapter1",
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
          auto* me = static_cast<Impl*>(self);
          GVariant* changed = g_variant_get_child_value(params, 1);
          gboolean powered = FALSE;
          if (g_variant_lookup(changed, "Powered", "b", &powered)) {
            me->state = powered ? gatt::ManagerState::PoweredOn : gatt::ManagerState::PoweredOff;
            me->report_state();
          }
          g_variant_unref(changed);
        },
        this, nullptr);
  }

  // Takes a device's advert from its properties; reports it when scanning.
  void update_device(const std::string& path, GVariant* props, bool report) {
    Device& d = devices[path];
    const gchar* address = nullptr;
    if (g_variant_lookup(props, "Address", "&s", &address)) d.address = address;
    if (d.address.empty()) d.address = address_of_path(path);
    if (GVariant* uuids = g_variant_lookup_value(props, "UUIDs", G_VARIANT_TYPE("as"))) {
      d.advert.service_uuids.clear();
      GVariantIter it;
      g_variant_iter_init(&it, uuids);
      const gchar* u = nullptr;
      while (g_variant_iter_next(&it, "&s", &u)) {
        if (auto parsed = gatt::parse_uuid(u)) d.advert.service_uuids.push_back(*parsed);
      }
      g_variant_unref(uuids);
    }
    if (GVariant* data = g_variant_lookup_value(props, "ServiceData", G_VARIANT_TYPE("a{sv}"))) {
      d.advert.service_data.clear();
      GVariantIter it;
      g_variant_iter_init(&it, data);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        auto parsed = gatt::parse_uuid(key);
        if (parsed && g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
          gsize n = 0;
          const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
          d.advert.service_data.emplace_back(*parsed, gatt::Bytes(bytes, bytes + n));
        }
        g_variant_unref(value);
      }
      g_variant_unref(data);
    }
    gint16 rssi = 0;
    GVariant* listed = g_variant_lookup_value(props, "UUIDs", nullptr);
    const bool heard = g_variant_lookup(props, "RSSI", "n", &rssi) || listed != nullptr;
    if (listed) g_variant_unref(listed);
    if (heard) d.rssi = rssi ? rssi : d.rssi;
    gboolean flag = FALSE;
    if (g_variant_lookup(props, "Connected", "b", &flag)) {
      const bool was = d.connected;
      d.connected = flag;
      {
        std::lock_guard lock(mu);
        remotes[d.address].connected = flag;
      }
      if (was && !flag) emit([a = d.address](gatt::GattEvents& e) { e.disconnected(a, std::nullopt); });
    }
    if (g_variant_lookup(props, "ServicesResolved", "b", &flag)) {
      const bool was = d.resolved;
      d.resolved = flag;
      // The peer changed its database: BlueZ drops the resolution while connected.
      if (was && !flag && d.connected) {
        emit([a = d.address](gatt::GattEvents& e) { e.services_modified(a, {gatt::kControlService}); });
      }
    }
    if (!heard) return;
    // BlueZ gives no connectable flag for a received advert: left absent.
    if (!report || !scanning) return;
    emit([a = d.advert, addr = d.address, r = d.rssi](gatt::GattEvents& e) { e.discovered(addr, a, r); });
  }

  void start_scan() {
    if (!bus || adapter.empty()) return;
    scanning = true;
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
    g_dbus_connection_call(bus, kBluez, adapter.c_str(), "org.bluez.Adapter1", "SetDiscoveryFilter",
                           g_variant_new("(a{sv})", &filter), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    g_dbus_connection_call(bus, kBluez, adapter.c_str(), "org.bluez.Adapter1", "StartDiscovery", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    if (!added_watch) {
      added_watch = g_dbus_connection_signal_subscribe(
          bus, kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
            const gchar* path = nullptr;
            GVariant* ifaces = nullptr;
            g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
            if (GVariant* dev = g_variant_lookup_value(ifaces, "org.bluez.Device1", G_VARIANT_TYPE("a{sv}"))) {
              static_cast<Impl*>(self)->update_device(path, dev, true);
              g_variant_unref(dev);
            }
            g_variant_unref(ifaces);
          },
          this, nullptr);
      changed_watch = g_dbus_connection_signal_subscribe(
          bus, kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, "org.bluez.Device1",
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
             gpointer self) {
            GVariant* changed = g_variant_get_child_value(params, 1);
            static_cast<Impl*>(self)->update_device(path, changed, true);
            g_variant_unref(changed);
          },
          this, nullptr);
    }
    for (const auto& [path, d] : devices) {
      emit([a = d.advert, addr = d.address, r = d.rssi](gatt::GattEvents& e) { e.discovered(addr, a, r); });
    }
  }

  std::string device_path(const std::string& peer) {
    for (const auto& [path, d] : devices) {
      if (d.address == peer) return path;
    }
    return {};
  }

  // The control GATT objects under a device, from the bus's object list.
  void resolve(const std::string& peer) {
    const std::string dev = device_path(peer);
    Remote found;
    (void)each_bluez_object(bus, 5000, [&](const gchar* path, GVariant* ifaces) {
      if (dev.empty() || !std::string_view(path).starts_with(dev + "/")) return;
      const gchar* u = nullptr;
      if (GVariant* svc = g_variant_lookup_value(ifaces, "org.bluez.GattService1", G_VARIANT_TYPE("a{sv}"))) {
        if (g_variant_lookup(svc, "UUID", "&s", &u)) {
          if (auto parsed = gatt::parse_uuid(u)) found.services.push_back(*parsed);
        }
        g_variant_unref(svc);
      }
      if (GVariant* ch = g_variant_lookup_value(ifaces, "org.bluez.GattCharacteristic1", G_VARIANT_TYPE("a{sv}"))) {
        if (g_variant_lookup(ch, "UUID", "&s", &u)) {
          if (auto parsed = gatt::parse_uuid(u)) {
            found.chars.push_back(*parsed);
            found.char_paths[*parsed] = path;
            char_owner[path] = peer;
          }
        }
        guint16 mtu = 0;
        if (g_variant_lookup(ch, "MTU", "q", &mtu) && mtu > 3) found.max_write = mtu - 3;
        g_variant_unref(ch);
      }
    });
    std::lock_guard lock(mu);
    found.connected = remotes[peer].connected;
    remotes[peer] = std::move(found);
  }

  std::string char_path(const std::string& peer, const gatt::Uuid& ch) {
    std::lock_guard lock(mu);
    auto r = remotes.find(peer);
    if (r == remotes.end()) return {};
    auto it = r->second.char_paths.find(ch);
    return it == r->second.char_paths.end() ? std::string{} : it->second;
  }

  void watch_characteristics() {
    if (char_watch) return;
    char_watch = g_dbus_connection_signal_subscribe(
        bus, kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, "org.bluez.GattCharacteristic1",
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
           gpointer self) {
          auto* me = static_cast<Impl*>(self);
          auto owner = me->char_owner.find(path);
          if (owner == me->char_owner.end()) return;
          GVariant* changed = g_variant_get_child_value(params, 1);
          if (GVariant* value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING)) {
            gsize n = 0;
            const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
            me->emit([peer = owner->second, v = gatt::Bytes(bytes, bytes + n)](gatt::GattEvents& e) {
              e.value_updated(peer, gatt::kTxCharacteristic, v, std::nullopt);
            });
            g_variant_unref(value);
          }
          g_variant_unref(changed);
        },
        this, nullptr);
  }

  // An asynchronous call whose reply becomes one event.
  void call(const std::string& path, const char* iface, const char* method, GVariant* args,
            std::function<void(GVariant*, std::optional<gatt::GattError>)> done) {
    if (path.empty()) {
      done(nullptr, gatt::GattError{false, 0, "no such object on the peer"});
      return;
    }
    auto* box = new std::pair<Impl*, decltype(done)>(this, std::move(done));
    g_dbus_connection_call(
        bus, kBluez, path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::pair<Impl*, decltype(done)>> b(static_cast<std::pair<Impl*, decltype(done)>*>(p));
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          b->second(reply, error_of(err));
          if (reply) g_variant_unref(reply);
        },
        box);
  }

  void export_objects() {
    if (!registrations.empty() || !bus) return;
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
      if (id) registrations.push_back(id);
    };
    reg(kAppPath, "org.freedesktop.DBus.ObjectManager");
    reg(kServicePath, "org.bluez.GattService1");
    reg(kRxPath, "org.bluez.GattCharacteristic1");
    reg(kTxPath, "org.bluez.GattCharacteristic1");
    reg(kAdvertPath, "org.bluez.LEAdvertisement1");
  }

  GVariant* strings(const std::vector<std::string>& v) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : v) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
  }

  GVariant* property(std::string_view path, std::string_view prop) {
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

  GVariant* interface_props(const char* path, const char* iface, std::initializer_list<const char*> names) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    for (const char* n : names) g_variant_builder_add(&props, "{sv}", n, property(path, n));
    GVariantBuilder ifaces;
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&ifaces, "{sa{sv}}", iface, &props);
    return g_variant_builder_end(&ifaces);
  }

  void method_call(std::string_view path, std::string_view iface, std::string_view method, GVariant* params,
                   GDBusMethodInvocation* inv) {
    if (iface == "org.freedesktop.DBus.ObjectManager" && method == "GetManagedObjects") {
      GVariantBuilder objects;
      g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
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
      guint16 offset = 0;
      g_variant_lookup(options, "offset", "q", &offset);
      r.offset = offset;
      const gchar* device = nullptr;
      r.central = g_variant_lookup(options, "device", "&o", &device) ? address_of_path(device) : "unknown";
      guint16 mtu = 23;
      g_variant_lookup(options, "mtu", "q", &mtu);
      r.max_update_length = mtu > 3 ? mtu - 3 : 20;
      {
        std::lock_guard lock(mu);
        r.id = ++next_write;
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
        if (!on) gone.swap(writers);
      }
      for (const auto& [central, len] : gone) {
        emit([c = central](gatt::GattEvents& e) { e.unsubscribed(c, gatt::kTxCharacteristic); });
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (path == kAdvertPath && method == "Release") {
      advert_registered = false;
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.NotSupported", "not supported");
  }

  void register_application(gatt::Uuid service) {
    export_objects();
    if (!bus || adapter.empty()) {
      emit([service](gatt::GattEvents& e) { e.service_added(service, gatt::GattError{false, 0, "no adapter"}); });
      return;
    }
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

  void register_advert() {
    export_objects();
    if (!bus || adapter.empty()) {
      emit([](gatt::GattEvents& e) { e.advertising_started(gatt::GattError{false, 0, "no adapter"}); });
      return;
    }
    if (advert_registered) {
      g_dbus_connection_call(bus, kBluez, adapter.c_str(), "org.bluez.LEAdvertisingManager1",
                             "UnregisterAdvertisement", g_variant_new("(o)", kAdvertPath), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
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
};

std::shared_ptr<BluezPlatform> BluezPlatform::create() {
  return std::shared_ptr<BluezPlatform>(new BluezPlatform(std::make_shared<Impl>()));
}

BluezPlatform::~BluezPlatform() = default;

void BluezPlatform::bind(gatt::RadioQueue queue, std::weak_ptr<gatt::GattEvents> events) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, queue, events] {
    impl->queue = queue;
    impl->events = events;
  });
}

void BluezPlatform::create_central() {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl] {
    impl->central_wanted = true;
    impl->look_up();
  });
}

void BluezPlatform::create_peripheral() {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl] {
    impl->peripheral_wanted = true;
    impl->look_up();
  });
}

gatt::ManagerState BluezPlatform::peripheral_manager_state() { return impl_->peripheral.load(); }

void BluezPlatform::scan(bool) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl] { impl->start_scan(); });
}

void BluezPlatform::stop_scan() {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl] {
    if (!impl->bus || impl->adapter.empty()) return;
    g_dbus_connection_call(impl->bus, kBluez, impl->adapter.c_str(), "org.bluez.Adapter1", "StopDiscovery", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  });
}

void BluezPlatform::connect(const std::string& peer) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, peer] {
    const std::string path = impl->device_path(peer);
    if (!impl->bus || path.empty()) {
      impl->emit([peer](gatt::GattEvents& e) { e.connect_failed(peer, gatt::GattError{false, 0, "unknown device"}); });
      return;
    }
    impl->call(path, "org.bluez.Device1", "Connect", nullptr, [impl, peer](GVariant*, std::optional<gatt::GattError> e) {
      if (e) {
        impl->emit([peer, e](gatt::GattEvents& ev) { ev.connect_failed(peer, e); });
        return;
      }
      {
        std::lock_guard lock(impl->mu);
        impl->remotes[peer].connected = true;
      }
      impl->emit([peer](gatt::GattEvents& ev) { ev.connected(peer); });
    });
  });
}

void BluezPlatform::cancel_connection(const std::string& peer) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, peer] {
    const std::string path = impl->device_path(peer);
    if (!impl->bus || path.empty()) return;
    impl->call(path, "org.bluez.Device1", "Disconnect", nullptr, [impl, peer](GVariant*, std::optional<gatt::GattError>) {
      bool was = false;
      {
        std::lock_guard lock(impl->mu);
        was = std::exchange(impl->remotes[peer].connected, false);
      }
      if (was) impl->emit([peer](gatt::GattEvents& ev) { ev.disconnected(peer, std::nullopt); });
    });
  });
}

bool BluezPlatform::is_connected(const std::string& peer) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->remotes.find(peer);
  return it != impl_->remotes.end() && it->second.connected;
}

void BluezPlatform::discover_services(const std::string& peer, const std::vector<gatt::Uuid>&) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, peer] {
    impl->resolve(peer);
    impl->emit([peer](gatt::GattEvents& e) { e.services_discovered(peer, std::nullopt); });
  });
}

std::vector<gatt::Uuid> BluezPlatform::services(const std::string& peer) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->remotes.find(peer);
  return it == impl_->remotes.end() ? std::vector<gatt::Uuid>{} : it->second.services;
}

void BluezPlatform::discover_characteristics(const std::string& peer, const gatt::Uuid& service,
                                             const std::vector<gatt::Uuid>&) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, peer, service] {
    impl->emit([peer, service](gatt::GattEvents& e) { e.characteristics_discovered(peer, service, std::nullopt); });
  });
}

std::vector<gatt::Uuid> BluezPlatform::characteristics(const std::string& peer, const gatt::Uuid&) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->remotes.find(peer);
  return it == impl_->remotes.end() ? std::vector<gatt::Uuid>{} : it->second.chars;
}

void BluezPlatform::read_value(const std::string& peer, const gatt::Uuid&, const gatt::Uuid& ch) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, peer, ch] {
    const std::string path = impl->char_path(peer, ch);
    impl->call(path, "org.bluez.GattCharacteristic1", "ReadValue", g_variant_new("(a{sv})", nullptr),
               [impl, peer, ch](GVariant* reply, std::optional<gatt::GattError> e) {
                 gatt::Bytes v;
                 if (reply) {
                   GVariant* value = g_variant_get_child_value(reply, 0);
                   gsize n = 0;
                   const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
                   v.assign(bytes, bytes + n);
                   g_variant_unref(value);
                 }
                 impl->emit([peer, ch, v, e](gatt::GattEvents& ev) { ev.value_updated(peer, ch, v, e); });
               });
  });
}

void BluezPlatform::set_notify(const std::string& peer, const gatt::Uuid&, const gatt::Uuid& ch, bool on) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, peer, ch, on] {
    impl->watch_characteristics();
    const std::string path = impl->char_path(peer, ch);
    impl->call(path, "org.bluez.GattCharacteristic1", on ? "StartNotify" : "StopNotify", nullptr,
               [impl, peer, ch, on](GVariant*, std::optional<gatt::GattError> e) {
                 impl->emit([peer, ch, on, e](gatt::GattEvents& ev) { ev.notify_state(peer, ch, on && !e, e); });
               });
  });
}

std::size_t BluezPlatform::max_write_length(const std::string& peer) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->remotes.find(peer);
  return it == impl_->remotes.end() ? 20 : it->second.max_write;
}

void BluezPlatform::write(const std::string& peer, const gatt::Uuid&, const gatt::Uuid& ch, gatt::Bytes value) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, peer, ch, value = std::move(value)] {
    const std::string path = impl->char_path(peer, ch);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("request"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
    impl->call(path, "org.bluez.GattCharacteristic1", "WriteValue", g_variant_new("(@aya{sv})", bytes, &options),
               [impl, peer, ch](GVariant*, std::optional<gatt::GattError> e) {
                 impl->emit([peer, ch, e](gatt::GattEvents& ev) { ev.write_done(peer, ch, e); });
               });
  });
}

void BluezPlatform::add_service(const gatt::ServiceSpec& service) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, service] {
    impl->service_uuid = gatt::uuid_text(service.uuid);
    impl->rx_uuid = gatt::uuid_text(gatt::kRxCharacteristic);
    impl->tx_uuid = gatt::uuid_text(gatt::kTxCharacteristic);
    impl->register_application(service.uuid);
  });
}

void BluezPlatform::start_advertising(const std::vector<gatt::Uuid>& service_uuids) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  std::vector<std::string> texts;
  for (const auto& u : service_uuids) texts.push_back(gatt::uuid_text(u));
  impl->run([impl, texts] {
    impl->advert_uuids = texts;
    impl->register_advert();
  });
}

void BluezPlatform::stop_advertising() {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl] {
    if (!impl->bus || impl->adapter.empty() || !impl->advert_registered) return;
    impl->advert_registered = false;
    g_dbus_connection_call(impl->bus, kBluez, impl->adapter.c_str(), "org.bluez.LEAdvertisingManager1",
                           "UnregisterAdvertisement", g_variant_new("(o)", kAdvertPath), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  });
}

void BluezPlatform::respond(const gatt::WriteRequest& first, std::uint8_t att_result) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, id = first.id, att_result] {
    GDBusMethodInvocation* inv = nullptr;
    {
      std::lock_guard lock(impl->mu);
      auto it = impl->writes.find(id);
      if (it == impl->writes.end()) return;
      inv = it->second;
      impl->writes.erase(it);
    }
    if (att_result == 0) {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(
          inv, att_result == 7 ? "org.bluez.Error.InvalidOffset" : "org.bluez.Error.NotPermitted", "refused");
    }
  });
}

std::optional<std::vector<gatt::SubscribedCentral>> BluezPlatform::subscribed_centrals(const gatt::Uuid& ch) {
  std::vector<gatt::SubscribedCentral> out;
  std::lock_guard lock(impl_->mu);
  if (ch != gatt::kTxCharacteristic || !impl_->tx_notifying) return out;
  for (const auto& [id, len] : impl_->writers) out.push_back({id, len});
  return out;
}

bool BluezPlatform::notify(const gatt::Uuid& ch, const std::string&, const gatt::Bytes& value) {
  if (ch != gatt::kTxCharacteristic) return true;
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, value] {
    if (!impl->bus) return;
    // A new Value on our TX reaches every subscriber at once.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Value",
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1));
    g_dbus_connection_emit_signal(impl->bus, nullptr, kTxPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.bluez.GattCharacteristic1", &changed, nullptr),
                                  nullptr);
  });
  return true;
}

}  // namespace qv::ble::bluez
