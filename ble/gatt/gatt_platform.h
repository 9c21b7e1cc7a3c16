// The GATT platform the radio actor drives: a central manager (scan, connect,
// discover, read, write with response, subscribe) and a peripheral manager
// (publish one service, advertise service UUIDs, answer writes, notify one
// central at a time), each created on demand and each reporting its power
// state. Back-ends: the GATT-level simulation (ble/sim/) and BlueZ.
//
// Threading: the actor binds the platform to its serial queue once; every
// operation is called on that queue, and the back-end delivers every event
// by posting to it, never by calling in from another thread. Operations never
// block; their results arrive as events, in the order the platform saw them.
// Remote devices are named by the back-end's identifier text, which the
// actor uses as conn id and peer key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace qv::ble::gatt {

using Bytes = std::vector<std::uint8_t>;

// A 128-bit UUID in UUID byte order.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};
// 32 lowercase hex digits cut 8-4-4-4-12 with hyphens.
std::string uuid_text(const Uuid& u);
// The inverse of uuid_text (either case); none for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);

// The control service and its characteristics.
extern const Uuid kControlService;  // c6e90002-0b1e-4d54-9b2e-7f3c0c6e9d00
extern const Uuid kRxCharacteristic;   // c6e90003-…: write and write-without-response
extern const Uuid kTxCharacteristic;   // c6e90004-…: notify
extern const Uuid kTagCharacteristic;  // c6e90007-…: read by our central when a peer offers it

// A manager's power state, numbered as the radio's mapping table reads it.
enum class ManagerState : std::uint8_t {
  Unknown = 0,
  Resetting = 1,
  Unsupported = 2,
  Unauthorized = 3,
  PoweredOff = 4,
  PoweredOn = 5,
};

// An error a platform operation ends with. `platform_domain` marks the
// platform's own Bluetooth errors, whose codes the actor reads (0 unknown,
// 6 connection timeout, 7 peripheral disconnected, 10 connection failed are
// transient); anything else is a foreign error.
struct GattError {
  bool platform_domain = true;
  int code = 0;
  std::string description;
  friend bool operator==(const GattError&, const GattError&) = default;
};

// What one received advertisement carries.
struct AdvertData {
  std::vector<Uuid> service_uuids;
  std::vector<std::pair<Uuid, Bytes>> service_data;
  std::optional<bool> connectable;  // none: the platform does not say
};

struct CharacteristicSpec {
  Uuid uuid;
  std::uint8_t properties = 0;   // 0x0C write + write-without-response, 0x10 notify
  std::uint8_t permissions = 0;  // 0x01 readable, 0x02 writeable
  friend bool operator==(const CharacteristicSpec&, const CharacteristicSpec&) = default;
};

struct ServiceSpec {
  Uuid uuid;
  bool primary = true;
  std::vector<CharacteristicSpec> characteristics;
};

// One write a central made on a characteristic of ours.
struct WriteRequest {
  std::uint64_t id = 0;  // the back-end's own, for its answer
  std::string central;
  Uuid characteristic;
  std::size_t offset = 0;
  Bytes value;
  std::size_t max_update_length = 0;  // the central's
};

struct SubscribedCentral {
  std::string id;
  std::size_t max_update_length = 0;
};

// What the platform reports; all of it runs on the radio queue.
class GattEvents {
 public:
  virtual ~GattEvents() = default;

  // --- central manager and the peripherals it connects to ---
  virtual void central_state(ManagerState state) = 0;
  virtual void discovered(const std::string& peer, const AdvertData& advert, int rssi) = 0;
  virtual void connected(const std::string& peer) = 0;
  virtual void connect_failed(const std::string& peer, const std::optional<GattError>& error) = 0;
  virtual void disconnected(const std::string& peer, const std::optional<GattError>& error) = 0;
  virtual void services_discovered(const std::string& peer, const std::optional<GattError>& error) = 0;
  virtual void characteristics_discovered(const std::string& peer, const Uuid& service,
                                          const std::optional<GattError>& error) = 0;
  virtual void notify_state(const std::string& peer, const Uuid& characteristic, bool notifying,
                            const std::optional<GattError>& error) = 0;
  virtual void value_updated(const std::string& peer, const Uuid& characteristic, const Bytes& value,
                             const std::optional<GattError>& error) = 0;
  virtual void write_done(const std::string& peer, const Uuid& characteristic,
                          const std::optional<GattError>& error) = 0;
  virtual void services_modified(const std::string& peer, const std::vector<Uuid>& invalidated) = 0;

  // --- peripheral manager ---
  virtual void peripheral_state(ManagerState state) = 0;
  virtual void service_added(const Uuid& service, const std::optional<GattError>& error) = 0;
  virtual void advertising_started(const std::optional<GattError>& error) = 0;
  virtual void subscribed(const std::string& central, const Uuid& characteristic, std::size_t max_update_length) = 0;
  virtual void unsubscribed(const std::string& central, const Uuid& characteristic) = 0;
  virtual void write_requests(const std::vector<WriteRequest>& requests) = 0;
  virtual void ready_to_update() = 0;
};

using RadioQueue = boost::asio::strand<boost::asio::any_io_executor>;

class GattPlatform {
 public:
  virtual ~GattPlatform() = default;

  // Once, before any other call: the queue events are posted to and where
  // they go (held weakly: events for a gone actor are dropped).
  virtual void bind(RadioQueue queue, std::weak_ptr<GattEvents> events) = 0;
  // How texts name this back-end ("BlueZ", "the simulated radio").
  virtual std::string_view name() const = 0;
  // A stated ceiling of centrals served at once, or none.
  virtual std::optional<std::size_t> served_centrals_ceiling() const { return std::nullopt; }

  // --- central manager ---
  // Creates the manager; its state follows as an event.
  virtual void create_central() = 0;
  virtual void scan(bool allow_duplicates) = 0;
  virtual void stop_scan() = 0;
  virtual void connect(const std::string& peer) = 0;
  virtual void cancel_connection(const std::string& peer) = 0;
  // Whether the platform holds a connection to the peer now.
  virtual bool is_connected(const std::string& peer) = 0;
  virtual void discover_services(const std::string& peer, const std::vector<Uuid>& services) = 0;
  // The services found by the last discovery.
  virtual std::vector<Uuid> services(const std::string& peer) = 0;
  virtual void discover_characteristics(const std::string& peer, const Uuid& service,
                                        const std::vector<Uuid>& characteristics) = 0;
  virtual std::vector<Uuid> characteristics(const std::string& peer, const Uuid& service) = 0;
  virtual void read_value(const std::string& peer, const Uuid& service, const Uuid& characteristic) = 0;
  virtual void set_notify(const std::string& peer, const Uuid& service, const Uuid& characteristic, bool on) = 0;
  // The longest value a write without response may carry on the link.
  virtual std::size_t max_write_length(const std::string& peer) = 0;
  virtual void write(const std::string& peer, const Uuid& service, const Uuid& characteristic, Bytes value) = 0;

  // --- peripheral manager ---
  virtual void create_peripheral() = 0;
  virtual ManagerState peripheral_manager_state() = 0;
  virtual void remove_all_services() = 0;
  virtual void add_service(const ServiceSpec& service) = 0;
  virtual void start_advertising(const std::vector<Uuid>& service_uuids) = 0;
  virtual void stop_advertising() = 0;
  // Answers a batch of write requests through its first one; `att_result`
  // 0 success, 3 write not permitted, 7 invalid offset.
  virtual void respond(const WriteRequest& first, std::uint8_t att_result) = 0;
  // The centrals subscribed to one of our characteristics, or none when the
  // platform cannot say.
  virtual std::optional<std::vector<SubscribedCentral>> subscribed_centrals(const Uuid& characteristic) = 0;
  // Notifies one central; false when the transmit queue is full (the
  // platform sends ready_to_update once it has room).
  virtual bool notify(const Uuid& characteristic, const std::string& central, const Bytes& value) = 0;
};

}  // namespace qv::ble::gatt
