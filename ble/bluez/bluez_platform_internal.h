// The BlueZ back-end's insides, shared by its files: the object paths it
// exports, the D-Bus helpers and the platform's state on its GLib thread.
// Private to ble/bluez.
#pragma once

#include "ble/bluez/bluez_platform.h"
#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>


namespace qv::ble::bluez {

inline constexpr char kBluez[] = "org.bluez";
// The paths nest: both characteristics lie under the service and the service under the application
// root, which is how BlueZ ties a GATT application's objects together. Changing one prefix means
// changing those below it.
inline constexpr char kAppPath[] = "/com/quorvane/ble";
inline constexpr char kServicePath[] = "/com/quorvane/ble/service0";
inline constexpr char kRxPath[] = "/com/quorvane/ble/service0/char0";
inline constexpr char kTxPath[] = "/com/quorvane/ble/service0/char1";
inline constexpr char kAdvertPath[] = "/com/quorvane/ble/advert0";

// Parsed into `node` when an Impl is built. The parse is given no error slot, so a slip in this
// XML shows only as a null `node`.
inline constexpr char kIntrospection[] = R"(<node>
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


// call() passes its GError here after success as well as failure, so null is an expected input.
std::optional<gatt::GattError> error_of(GError* e);
// A failed Device1.Connect as the actor weighs it: the transient failures
// in the platform's codes (10 connection failed, 6 connection timeout).
gatt::GattError connect_error(gatt::GattError e);

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" -> "AA:BB:CC:DD:EE:FF".
std::string address_of_path(std::string_view path);

// A connection of our own to the system bus (not the process's shared one,
// which would outlive a bus that went away); null when there is none.
GDBusConnection* open_system_bus();

// Calls `fn` with each object org.bluez manages and its interfaces; the
// D-Bus error name when the list could not be had ("" on success).
std::string each_bluez_object(GDBusConnection* bus, int timeout_ms,
                              const std::function<void(const gchar* path, GVariant* ifaces)>& fn);

// ~Impl passes `bus` on even if no lookup ever opened one, so null has to be accepted.
void close_bus(GDBusConnection* bus);

// State split by thread: the bus, adapter and device tables are used on the GLib thread without a
// lock, while `remotes`, `writes`, `tx_notifying` and `writers` are shared under `mu`. Code that
// touches the first group has to go through run() or a GDBus callback.
struct BluezPlatform::Impl {
  GMainContext* ctx = g_main_context_new();
  // Built from `ctx`, so it has to stay declared after it; members are initialised in declaration
  // order.
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;
  // --- the GLib thread's own ---
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Object path of the first adapter found; empty means none, which the scan and advertising calls
  // test before they use it.
  std::string adapter;
  // Set before the attempt, so a lookup that found no bus or adapter is not repeated for the life
  // of this Impl.
  bool looked_up = false;
  gatt::ManagerState state = gatt::ManagerState::Unknown;
  std::vector<guint> registrations;
  // Subscription ids, where 0 means not subscribed; GDBus never hands out 0.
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
    // Stands until a characteristic states an MTU: 23, the LE minimum, less 3 bytes of write
    // header.
    std::size_t max_write = 20;
    bool connected = false;
  };
  std::map<std::string, Remote> remotes;          // by peer address
  // A PropertiesChanged signal names only the object path, so this map leads back to the peer the
  // value came from.
  std::map<std::string, std::string> char_owner;  // characteristic path -> peer address
  guint char_watch = 0;
  std::map<std::string, Device> devices;  // by object path
  // --- shared ---
  std::atomic<gatt::ManagerState> peripheral{gatt::ManagerState::Unknown};
  // Guards the members that platform methods read on the caller's thread. Hold it briefly:
  // resolve() takes it only after its blocking list call, so is_connected() and its like do not
  // wait on D-Bus.
  std::mutex mu;
  // WriteValue calls still open, by request id. The D-Bus caller gets no answer until respond()
  // takes the entry out, and each entry holds a reference.
  std::map<std::uint64_t, GDBusMethodInvocation*> writes;
  // Centrals that wrote to our RX, with their update length, while our TX
  // notifies: BlueZ names no subscriber, so the writers stand for them.
  bool tx_notifying = false;
  std::map<std::string, std::size_t> writers;
  std::uint64_t next_write = 0;
  // Empty until bind(); emit() reads this and `events` on the GLib thread.
  std::optional<gatt::RadioQueue> queue;
  std::weak_ptr<gatt::GattEvents> events;
  bool central_wanted = false, peripheral_wanted = false;

  Impl() {
    // Started in the body and not in an initialiser, so that all members exist before the new
    // thread can touch them.
    thread = std::thread([this] {
      // GDBus delivers signals and replies to the context that was the thread default when the
      // subscription or call was made. Without this push they would go to the global default
      // context, away from this thread.
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
  }
  // Must not run on the GLib thread, which would then be joining itself. After the join nothing
  // else uses the state, so the cleanup below takes no lock; invocations nobody answered are
  // released here.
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
    // From another thread this queues the task behind earlier ones; on the GLib thread itself it
    // runs at once, before run() returns. The destroy callback frees the box after the call.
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
    // The weak pointer is copied and locked only on the queue, so an event whose receiver has gone
    // by then is dropped, and the posted task does not refer to this Impl.
    boost::asio::post(*queue, [w = events, fn = std::move(fn)] {
      if (auto e = w.lock()) fn(*e);
    });
  }

  void report_state() {
    const gatt::ManagerState s = state;
    // Stored before the events are posted, so a handler that asks peripheral_manager_state() does
    // not get the older value.
    peripheral = s;
    if (central_wanted) emit([s](gatt::GattEvents& e) { e.central_state(s); });
    if (peripheral_wanted) emit([s](gatt::GattEvents& e) { e.peripheral_state(s); });
  }

  // Finds the adapter (once) and reports the state to the managers asked for.
  void look_up() {
    // Creating the central and then the peripheral comes here the second time: both managers are
    // told the state, the central for a second time.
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
    // A blocking call of up to 5 seconds on the GLib thread; tasks posted meanwhile wait until it
    // ends. The lambda may capture locals by reference because it is finished when the call
    // returns.
    const std::string error_name = each_bluez_object(bus, 5000, [&](const gchar* path, GVariant* ifaces) {
      GVariant* props = g_variant_lookup_value(ifaces, "org.bluez.Adapter1", G_VARIANT_TYPE("a{sv}"));
      // With several adapters, such as hci0 and hci1, the first one listed is kept and the others
      // are ignored.
      if (props && adapter.empty()) {
        adapter = path;
        g_variant_lookup(props, "Powered", "b", &powered);
      }
      if (props) g_variant_unref(props);
      if (GVariant* dev = g_variant_lookup_value(ifaces, "org.bluez.Device1", G_VARIANT_TYPE("a{sv}"))) {
        // Known devices are only stored here, with no sighting reported; start_scan() passes them
        // on later.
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
          // The signal's parameters are (interface, changed, invalidated), so child 1 holds the
          // changed properties. A change without Powered leaves the state alone and reports
          // nothing.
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
    // A change signal can be the first word of a device and need not carry an Address; the path
    // spells it out.
    if (d.address.empty()) d.address = address_of_path(path);
    if (GVariant* uuids = g_variant_lookup_value(props, "UUIDs", G_VARIANT_TYPE("as"))) {
      // BlueZ sends the whole list on a change, so it replaces the old one; entries that do not
      // parse as UUIDs are left out.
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
        // The type is checked first because the value is a variant of any type, and reading a
        // fixed byte array is valid only for `ay`.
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
    // A change that counts as heard through UUIDs alone has no RSSI and leaves `rssi` at 0, so a
    // device last heard at -60 stays at -60.
    if (heard) d.rssi = rssi ? rssi : d.rssi;
    gboolean flag = FALSE;
    if (g_variant_lookup(props, "Connected", "b", &flag)) {
      // Only a step from true to false is a disconnect; a device first seen with Connected false
      // raises nothing.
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
    // A change with neither RSSI nor UUIDs, for instance Connected alone, is no sighting.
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
    // Sent before StartDiscovery on the same connection, so BlueZ receives the filter first.
    g_dbus_connection_call(bus, kBluez, adapter.c_str(), "org.bluez.Adapter1", "SetDiscoveryFilter",
                           g_variant_new("(a{sv})", &filter), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    g_dbus_connection_call(bus, kBluez, adapter.c_str(), "org.bluez.Adapter1", "StartDiscovery", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // The subscriptions outlive a scan, so a second start must not add them again, or each advert
    // would be reported twice.
    if (!added_watch) {
      added_watch = g_dbus_connection_signal_subscribe(
          bus, kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
            const gchar* path = nullptr;
            GVariant* ifaces = nullptr;
            // The & borrows the path from `params`, while the @ returns a new reference to the
            // dictionary, which is why only `ifaces` is released.
            g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
            if (GVariant* dev = g_variant_lookup_value(ifaces, "org.bluez.Device1", G_VARIANT_TYPE("a{sv}"))) {
              static_cast<Impl*>(self)->update_device(path, dev, true);
              g_variant_unref(dev);
            }
            g_variant_unref(ifaces);
          },
          this, nullptr);
      // No object path is given, so changes of every device arrive here; the interface argument
      // keeps out adapter and characteristic changes.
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
    // BlueZ announces an object only when it adds it, so a device it already knew might send
    // nothing new. Replaying the table makes it visible at once, with an RSSI of 0 if none was
    // ever heard.
    for (const auto& [path, d] : devices) {
      emit([a = d.advert, addr = d.address, r = d.rssi](gatt::GattEvents& e) { e.discovered(addr, a, r); });
    }
  }

  std::string device_path(const std::string& peer) {
    for (const auto& [path, d] : devices) {
      if (d.address == peer) return path;
    }
    // Empty means the address is unknown, which callers have to check or pass to call(), where it
    // becomes an error.
    return {};
  }

  // The control GATT objects under a device, from the bus's object list.
  void resolve(const std::string& peer) {
    const std::string dev = device_path(peer);
    Remote found;
    (void)each_bluez_object(bus, 5000, [&](const gchar* path, GVariant* ifaces) {
      // The trailing slash limits the match to objects below the device:
      // dev_X/service0010/char0011 passes, dev_X itself does not. An unknown peer matches nothing
      // and ends with empty lists.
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
            // If two services carry the same characteristic UUID, both are listed in `chars` but
            // the path found last is the one used.
            found.char_paths[*parsed] = path;
            char_owner[path] = peer;
          }
        }
        guint16 mtu = 0;
        // An MTU of 247 gives 244 bytes per write. The test for more than 3 keeps the unsigned
        // subtraction from wrapping, and without an MTU the default of 20 stays.
        if (g_variant_lookup(ch, "MTU", "q", &mtu) && mtu > 3) found.max_write = mtu - 3;
        g_variant_unref(ch);
      }
    });
    std::lock_guard lock(mu);
    // `found` replaces the whole entry, so the link flag is carried over first; otherwise
    // resolving services would make a connected peer look disconnected.
    found.connected = remotes[peer].connected;
    remotes[peer] = std::move(found);
  }

  std::string char_path(const std::string& peer, const gatt::Uuid& ch) {
    std::lock_guard lock(mu);
    auto r = remotes.find(peer);
    // An unresolved peer or characteristic gives an empty path, which call() turns into an error
    // for the caller's event.
    if (r == remotes.end()) return {};
    auto it = r->second.char_paths.find(ch);
    return it == r->second.char_paths.end() ? std::string{} : it->second;
  }

  void watch_characteristics() {
    // One subscription serves all peers and characteristics, so repeated set_notify() calls add no
    // second one and no value arrives twice through it.
    if (char_watch) return;
    char_watch = g_dbus_connection_signal_subscribe(
        bus, kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, "org.bluez.GattCharacteristic1",
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
           gpointer self) {
          auto* me = static_cast<Impl*>(self);
          auto owner = me->char_owner.find(path);
          // Paths that resolve() has not recorded have no known peer and are ignored.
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
      // Runs `done` inline, before call() returns, with a null reply; callbacks must cope with
      // that as with a failed call.
      done(nullptr, gatt::GattError{false, 0, "no such object on the peer"});
      return;
    }
    auto* box = new std::pair<Impl*, decltype(done)>(this, std::move(done));
    // Takes over the floating `args`. If no reply comes within 30 seconds, the callback gets a
    // timeout error, so the caller still has its event.
    g_dbus_connection_call(
        bus, kBluez, path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          // Owns the box from here on, so it is freed when the callback leaves.
          std::unique_ptr<std::pair<Impl*, decltype(done)>> b(static_cast<std::pair<Impl*, decltype(done)>*>(p));
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          // Exactly one of reply and error is set. The reply is released right after `done`, which
          // has to copy whatever it keeps.
          b->second(reply, error_of(err));
          if (reply) g_variant_unref(reply);
        },
        box);
  }


  // The served side (bluez_served_objects.cpp): our GATT application and advert.
  void export_objects();
  static GVariant* strings(const std::vector<std::string>& v);
  GVariant* property(std::string_view path, std::string_view prop);
  GVariant* interface_props(const char* path, const char* iface, std::initializer_list<const char*> names);
  void method_call(std::string_view path, std::string_view iface, std::string_view method, GVariant* params,
                   GDBusMethodInvocation* inv);
  // add_service() stores the three UUID texts before it calls this.
  void register_application(gatt::Uuid service);
  // start_advertising() fills `advert_uuids` before it calls this, and stop_advertising() acts
  // only while `advert_registered` is true.
  void register_advert();
};

}  // namespace qv::ble::bluez
