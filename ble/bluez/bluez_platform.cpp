/*
 * Carries GATT operations from the radio queue to BlueZ and brings the answers back. An operation
 * copies its arguments into a task for the GLib thread, where the bus, adapter and device tables
 * live; the D-Bus reply or signal is then posted to the queue as a GattEvents call. Queries such
 * as services() or is_connected() skip the hop and read, under `mu`, what earlier tasks stored.
 * bind() has to come first, since events are dropped until a queue is set; creating a manager then
 * opens the bus, and services are resolved before characteristics are read, written or watched.
 */
#include "ble/bluez/bluez_platform_internal.h"

namespace qv::ble::bluez {

std::shared_ptr<BluezPlatform> BluezPlatform::create() {
  // The constructor is private, which rules out make_shared for the platform itself; building the
  // Impl already starts the thread.
  return std::shared_ptr<BluezPlatform>(new BluezPlatform(std::make_shared<Impl>()));
}

BluezPlatform::~BluezPlatform() = default;

void BluezPlatform::bind(gatt::RadioQueue queue, std::weak_ptr<gatt::GattEvents> events) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  // Set on the GLib thread because emit() reads both there without a lock. Tasks run in the order
  // they were posted, so a bind() made before create_central() is in place for the first state
  // event.
  impl->run([impl, queue, events] {
    impl->queue = queue;
    impl->events = events;
  });
}

void BluezPlatform::create_central() {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl] {
    // Set before look_up(), whose report goes only to managers already asked for. If the other
    // manager came first, the bus is not opened again and the known state is reported once more.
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

// Read from an atomic, so the caller does not wait for the GLib thread; it stays Unknown until a
// lookup has reported.
gatt::ManagerState BluezPlatform::peripheral_manager_state() { return impl_->peripheral.load(); }

// The duplicates argument has no effect: start_scan() asks BlueZ for duplicates in every case.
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
    // A path exists only for devices met in the object list or in a signal. An address never seen
    // fails through the same event as a refused connect.
    if (!impl->bus || path.empty()) {
      impl->emit([peer](gatt::GattEvents& e) { e.connect_failed(peer, gatt::GattError{false, 0, "unknown device"}); });
      return;
    }
    impl->call(path, "org.bluez.Device1", "Connect", nullptr, [impl, peer](GVariant*, std::optional<gatt::GattError> e) {
      if (e) {
        impl->emit([peer, e = connect_error(*e)](gatt::GattEvents& ev) { ev.connect_failed(peer, e); });
        return;
      }
      {
        // The flag is stored before the event is posted, so a handler of connected() can already
        // see it through is_connected().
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
        // Reading and clearing in one step tells whether the link was still marked up; cancelling
        // a peer that was not connected raises no event here.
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
    // Waits on the GLib thread for the object list, then stores the result before the event goes
    // out, so the handler can read services() at once. The wanted UUIDs are not used as a filter.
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
    // No bus call is needed: resolve() gathered the characteristics along with the services, so
    // discover_services() has to run before this for characteristics() to hold anything.
    impl->emit([peer, service](gatt::GattEvents& e) { e.characteristics_discovered(peer, service, std::nullopt); });
  });
}

// Returns the characteristics of all the peer's services together, since the service argument
// plays no part in the lookup.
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
                   // Copied before the unref, because `bytes` points into the variant. On an error
                   // there is no reply, and the event carries empty bytes beside the error.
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
    // Subscribed before StartNotify goes out, so a value sent as soon as notifying begins is not
    // missed.
    impl->watch_characteristics();
    const std::string path = impl->char_path(peer, ch);
    impl->call(path, "org.bluez.GattCharacteristic1", on ? "StartNotify" : "StopNotify", nullptr,
               [impl, peer, ch, on](GVariant*, std::optional<gatt::GattError> e) {
                 // A refused StartNotify reports false together with the error, not the state that
                 // was asked for.
                 impl->emit([peer, ch, on, e](gatt::GattEvents& ev) { ev.notify_state(peer, ch, on && !e, e); });
               });
  });
}

std::size_t BluezPlatform::max_write_length(const std::string& peer) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->remotes.find(peer);
  // 20 bytes is what the smallest LE MTU of 23 leaves after the 3-byte write header; resolve()
  // stores a larger figure when BlueZ states an MTU.
  return it == impl_->remotes.end() ? 20 : it->second.max_write;
}

void BluezPlatform::write(const std::string& peer, const gatt::Uuid&, const gatt::Uuid& ch, gatt::Bytes value) {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl, peer, ch, value = std::move(value)] {
    const std::string path = impl->char_path(peer, ch);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // Asks for a write the peer acknowledges, so write_done() follows the peer's answer and not
    // just the sending.
    g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("request"));
    // GLib copies the bytes here, so the pending call does not depend on `value`, which dies with
    // the task.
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
    // Only the service UUID comes from the spec; RX and TX are fixed constants.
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
    // Replaces the former list as a whole, so UUIDs from an earlier start do not linger in the
    // advert.
    impl->advert_uuids = texts;
    impl->register_advert();
  });
}

void BluezPlatform::stop_advertising() {
  Impl* impl = impl_.get();  // the GLib thread ends before the impl does
  impl->run([impl] {
    if (!impl->bus || impl->adapter.empty() || !impl->advert_registered) return;
    // Cleared before the call, so a second stop returns early instead of withdrawing the advert
    // twice.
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
      // Taken out under the lock, so an id is answered at most once: a second respond() finds
      // nothing and returns. The calls below use up the reference that the map held.
      impl->writes.erase(it);
    }
    if (att_result == 0) {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      // Result 7, the ATT code for an invalid offset, keeps its meaning as InvalidOffset; other
      // non-zero codes, such as 3, all become NotPermitted.
      g_dbus_method_invocation_return_dbus_error(
          inv, att_result == 7 ? "org.bluez.Error.InvalidOffset" : "org.bluez.Error.NotPermitted", "refused");
    }
  });
}

std::optional<std::vector<gatt::SubscribedCentral>> BluezPlatform::subscribed_centrals(const gatt::Uuid& ch) {
  std::vector<gatt::SubscribedCentral> out;
  std::lock_guard lock(impl_->mu);
  // Another characteristic, or a TX that is not notifying, gives an empty list and not nullopt.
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
  // True means the value was handed over: the signal goes out later on the GLib thread, and no
  // delivery result comes back.
  return true;
}

}  // namespace qv::ble::bluez
