// A GattPlatform joined to the BLE hub (qv-ble-hub) over its Unix socket:
// every operation is one message to the hub, every message from it one
// event on the radio queue. What the actor reads back at once (connections
// and their write length, the services and characteristics found, the
// subscribers of our TX, the peripheral manager's state) is kept here from
// the events that carried it. When the hub goes away both managers report
// powered off, so every link is reported lost.
//
// Operations run on the radio queue the actor binds it to.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "ble/gatt/gatt_platform.h"
#include "core/domain/error.h"

namespace qv::ble::hub {

struct HubMessage;

class HubGattPlatform final : public gatt::GattPlatform, public std::enable_shared_from_this<HubGattPlatform> {
 public:
  // Connects to the hub at `socket`; `address` is this program's name on
  // the medium (what the others see as its peer key). Io error
  // "ble hub: connect {path}: {reason}".
  static Result<std::shared_ptr<HubGattPlatform>> join(const std::filesystem::path& socket, std::string address);
  ~HubGattPlatform() override;
  // Closes the connection to the hub (as a program that exits would).
  void leave();

  void bind(gatt::RadioQueue queue, std::weak_ptr<gatt::GattEvents> events) override;
  std::string_view name() const override { return "the simulated radio"; }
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
  gatt::ManagerState peripheral_manager_state() override { return peripheral_state_; }
  void remove_all_services() override;
  void add_service(const gatt::ServiceSpec& service) override;
  void start_advertising(const std::vector<gatt::Uuid>& service_uuids) override;
  void stop_advertising() override;
  void respond(const gatt::WriteRequest& first, std::uint8_t att_result) override;
  std::optional<std::vector<gatt::SubscribedCentral>> subscribed_centrals(const gatt::Uuid& characteristic) override;
  // The hub's medium never refuses: a notification always enters its queue.
  bool notify(const gatt::Uuid& characteristic, const std::string& central, const gatt::Bytes& value) override;

  struct Link;

 private:
  HubGattPlatform(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  void send(const HubMessage& m);
  void deliver(HubMessage& m);  // takes the message's value where it can
  void hub_gone();

  int fd_;
  const std::string address_;
  std::shared_ptr<Link> link_;
  std::weak_ptr<gatt::GattEvents> events_;
  bool central_created_ = false;
  bool peripheral_created_ = false;
  bool gone_reported_ = false;
  // --- kept from the events (on the queue) ---
  std::map<std::string, std::size_t, std::less<>> connected_;  // peer -> maximum write length
  std::map<std::string, std::vector<gatt::Uuid>, std::less<>> services_;
  std::map<std::string, std::vector<gatt::Uuid>, std::less<>> chars_;
  std::map<std::string, std::size_t, std::less<>> subscribers_;
  gatt::ManagerState peripheral_state_ = gatt::ManagerState::Unknown;
};

}  // namespace qv::ble::hub
