// The GATT platform over BlueZ on the system D-Bus (GDBus, on a GLib main
// context and thread of its own): the adapter's power state for both
// managers, LE discovery with duplicates, one LE advertisement carrying the
// service UUIDs, and one GATT application with the control service whose RX
// writes come in as write requests.
//
// Gaps, by what BlueZ offers:
// - it notifies every subscriber of a characteristic at once, so this
//   back-end states a served-centrals ceiling of 1;
// - a received advert carries no connectable flag, so sightings count as
//   connectable;
// - it names no subscriber of our TX, so the centrals that wrote to RX
//   while TX notifies stand for them;
// - service-changed comes as ServicesResolved turning false on a connected
//   device, reported as the control service modified (the re-bind).
//
// Thread-safe: operations come from the radio queue and hop onto the GLib
// thread; events hop back onto the queue.
#pragma once

#include <memory>
#include <string>

#include "ble/gatt/gatt_platform.h"
#include "core/domain/error.h"

namespace qv::ble::bluez {

// The manager state for what the adapter lookup found: no org.bluez or no
// adapter (Unsupported), a refusal (Unauthorized), or the adapter's Powered.
gatt::ManagerState manager_state_of(bool bus_reached, const std::string& error_name, bool adapter_found, bool powered);

// Whether org.bluez answers on the system bus with at least one adapter
// (a short synchronous look, for choosing the radio once).
bool bluez_adapter_present();

class BluezPlatform final : public gatt::GattPlatform, public std::enable_shared_from_this<BluezPlatform> {
 public:
  // Starts the GLib thread; the system bus is reached at the first manager.
  static std::shared_ptr<BluezPlatform> create();
  ~BluezPlatform() override;

  struct Impl;

  void bind(gatt::RadioQueue queue, std::weak_ptr<gatt::GattEvents> events) override;
  std::string_view name() const override { return "BlueZ"; }
  std::optional<std::size_t> served_centrals_ceiling() const override { return 1; }
  void create_central() override;
  void scan(bool allow_duplicates) override;
  void stop_scan() override;
  void connect(const std::string& peer) override;
  void cancel_connection(const std::string& peer) override;
  bool is_connected(const std::string& peer) override;
  void discover_services(const std::string& peer, const std::vector<gatt::Uuid>& services) override;
  std::vector<gatt::Uuid> services(const std::string& peer) override;
  void discover_characteristics(const std::string& peer, const gatt::Uuid& service,
                                const std::vector<gatt::Uuid>& characteristics) override;
  std::vector<gatt::Uuid> characteristics(const std::string& peer, const gatt::Uuid& service) override;
  void read_value(const std::string& peer, const gatt::Uuid& service, const gatt::Uuid& characteristic) override;
  void set_notify(const std::string& peer, const gatt::Uuid& service, const gatt::Uuid& characteristic,
                  bool on) override;
  std::size_t max_write_length(const std::string& peer) override;
  void write(const std::string& peer, const gatt::Uuid& service, const gatt::Uuid& characteristic,
             gatt::Bytes value) override;
  void create_peripheral() override;
  gatt::ManagerState peripheral_manager_state() override;
  void remove_all_services() override {}
  void add_service(const gatt::ServiceSpec& service) override;
  void start_advertising(const std::vector<gatt::Uuid>& service_uuids) override;
  void stop_advertising() override;
  void respond(const gatt::WriteRequest& first, std::uint8_t att_result) override;
  std::optional<std::vector<gatt::SubscribedCentral>> subscribed_centrals(const gatt::Uuid&) override;
  // Sets our TX's value, which BlueZ sends to every subscriber.
  bool notify(const gatt::Uuid& characteristic, const std::string& central, const gatt::Bytes& value) override;

 private:
  explicit BluezPlatform(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::ble::bluez
