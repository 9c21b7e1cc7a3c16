// The GATT-level back-end on the simulated medium: one station per radio,
// a GattPlatform whose operations cross the medium as GATT operations to the
// other stations (connects with their errors, discovery of the published
// service, writes and their acknowledgements, subscriptions, notifications
// through a transmit queue that can be full, service changes) and come back
// as events posted to each station's radio queue after the medium's latency.
//
// A station joins with SimMedium::add_gatt_station; the knobs below make the
// air misbehave for tests. Thread-safe: the stations' tables sit behind the
// medium's mutex, held only to read or change them.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ble/gatt/gatt_platform.h"
#include "ble/sim/sim_medium.h"

namespace qv::ble::sim {

class SimInbox;

struct SimGattKnobs {
  gatt::ManagerState central_state = gatt::ManagerState::PoweredOn;
  gatt::ManagerState peripheral_state = gatt::ManagerState::PoweredOn;
  bool publish_control = true;  // false: the service goes up under another UUID
  bool publish_tx = true;       // false: the control service lacks TX
  std::optional<gatt::Bytes> tag_value;  // a tag characteristic with this value
  std::optional<std::size_t> notify_cap;  // each central's maximum update length; none: the link's
  std::optional<std::string> service_add_error;  // adding the service fails with this text
  std::optional<std::size_t> served_centrals_ceiling;
};

class SimGattPlatform final : public gatt::GattPlatform, public std::enable_shared_from_this<SimGattPlatform> {
 public:
  SimGattPlatform(std::shared_ptr<SimMedium> medium, std::string address, SimGattKnobs knobs);
  ~SimGattPlatform() override;

  const std::string& address() const { return address_; }

  // --- knobs ---
  // The next connects this station makes fail with these errors, one each
  // (none: a failure without an error).
  void fail_next_connects(std::vector<std::optional<gatt::GattError>> errors);
  // The next `count` advertising starts are refused.
  void refuse_advertising(std::size_t count);
  // While held, accepted notifications wait in the transmit queue, which
  // takes `capacity` of them and refuses the rest; released, they go out in
  // order and the station says it is ready again when it refused any.
  void hold_transmit(bool held, std::size_t capacity = 0);
  // While held, the answers to writes made on this station wait; released,
  // they go out in order.
  void hold_write_answers(bool held);
  // The power states of the two managers (reported when they exist; a
  // power loss ends this station's connections).
  void set_power(gatt::ManagerState central, gatt::ManagerState peripheral);
  // Tells every central connected here that the control service changed.
  void change_services();
  // A write with an offset (the product's central never makes one).
  void write_at(const std::string& peer, const gatt::Uuid& characteristic, std::size_t offset, gatt::Bytes value);

  // --- GattPlatform ---
  void bind(gatt::RadioQueue queue, std::weak_ptr<gatt::GattEvents> events) override;
  std::string_view name() const override { return "the simulated radio"; }
  std::optional<std::size_t> served_centrals_ceiling() const override { return knobs_.served_centrals_ceiling; }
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
  void remove_all_services() override;
  void add_service(const gatt::ServiceSpec& service) override;
  void start_advertising(const std::vector<gatt::Uuid>& service_uuids) override;
  void stop_advertising() override;
  void respond(const gatt::WriteRequest& first, std::uint8_t att_result) override;
  std::optional<std::vector<gatt::SubscribedCentral>> subscribed_centrals(const gatt::Uuid& characteristic) override;
  bool notify(const gatt::Uuid& characteristic, const std::string& central, const gatt::Bytes& value) override;

  // The station leaves the medium (a process gone): its links end on the
  // other side and its advert vanishes. Called by SimMedium.
  void leave(bool tell_peers);

 private:
  friend class SimMedium;
  using EventFn = std::function<void(gatt::GattEvents&)>;
  // Posts an event to this station's queue after the medium's latency.
  void post_event(EventFn fn);
  // Posts an event to another station; false when it is not on the medium.
  bool post_to(std::string_view address, EventFn fn);
  std::shared_ptr<SimGattPlatform> station(std::string_view address);  // medium mutex held
  void hear_adverts();
  void announce_advert();
  std::uint16_t link_mtu(std::string_view peer);  // medium mutex held

  const std::shared_ptr<SimMedium> medium_;
  const std::string address_;
  SimGattKnobs knobs_;
  std::shared_ptr<SimInbox> inbox_;
  std::weak_ptr<gatt::GattEvents> events_;

  // --- behind the medium's mutex ---
  bool on_medium_ = true;
  bool central_created_ = false;
  bool peripheral_created_ = false;
  bool peripheral_reported_ = false;  // its first state report was delivered
  bool scanning_ = false;
  bool repeating_ = false;  // the loop that repeats adverts to this scanner runs
  std::optional<gatt::AdvertData> advert_;
  std::optional<gatt::ServiceSpec> service_;  // what the peripheral publishes
  std::set<std::string, std::less<>> connected_to_;  // peripherals this station is connected to
  std::map<std::string, std::vector<gatt::Uuid>, std::less<>> found_services_;
  std::map<std::string, std::vector<gatt::Uuid>, std::less<>> found_chars_;
  std::map<std::string, std::size_t, std::less<>> subscribers_;  // centrals on our TX, with their update length
  std::set<std::string, std::less<>> attached_;                 // centrals connected to us
  std::map<std::uint64_t, std::string> unanswered_;             // write id -> central
  std::uint64_t next_write_id_ = 0;
  std::deque<std::optional<gatt::GattError>> connect_errors_;
  std::size_t advert_refusals_ = 0;
  bool tx_held_ = false;
  std::size_t tx_capacity_ = 0;
  std::deque<std::pair<std::string, gatt::Bytes>> tx_queue_;
  bool tx_refused_ = false;
  bool answers_held_ = false;
  std::vector<std::pair<std::string, EventFn>> held_answers_;
};

// A GATT-level station on the medium under `address`; fatal when the address
// is taken. Its events run on the queue the radio binds it to.
std::shared_ptr<SimGattPlatform> add_gatt_station(SimMedium& medium, std::string address, SimGattKnobs knobs = {});
// The station leaves the medium; with `tell_peers` the other ends hear of
// its links ending at once.
void remove_gatt_station(SimMedium& medium, std::string_view address, bool tell_peers);

}  // namespace qv::ble::sim
