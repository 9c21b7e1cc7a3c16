// The radio actor's one object on the radio queue: it runs the commands the
// core posts and receives every event of the GATT platform, and it owns the
// peripheral state (the published service, the pending beacon, the notify
// park queue) and the central state (scan flags, sightings, central links,
// drains, the deferred dial). Only the phase slot, the shared link lists and
// the dial generation are touched from other threads, each behind its own
// lock or atomic.
//
// Everything but the members marked shared runs on the queue, one step at a
// time: commands and platform events never overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ble/actor/radio_timings.h"
#include "ble/gatt/gatt_platform.h"
#include "core/platform/wait_clock.h"
#include "core/ports/ble/ble_radio.h"
#include "core/ports/ble/ble_radio_reports.h"

namespace qv::ble::actor {

// Where the radio's console lines go: each is given without its prefix and
// newline. The default writes "[quorvane/ble] {line}\n" to standard error.
using RadioConsole = std::function<void(std::string_view line)>;
RadioConsole stderr_console();

// The manager states' mapping to the phase the core sees.
ports::RadioAvail phase_of(gatt::ManagerState s);
std::string_view manager_state_name(gatt::ManagerState s);

enum class CentralLinkState : std::uint8_t {
  Rebinding = 0,       // the peer changed its GATT database; services are being discovered again
  RebindingAgain = 1,  // as Rebinding, and it changed again while a request was in flight
  Dialing = 2,
  Discovering = 3,
  ReadingTag = 4,
  Subscribing = 5,
  Ready = 6,
  Redialing = 7,       // waiting for the previous connection to go before connecting again
};

struct CentralLink {
  std::string peer;
  std::vector<gatt::Bytes> queued;  // sent while re-binding
  bool rx_known = false;
  std::uint64_t generation = 0;
  std::uint32_t attempts = 0;
  std::uint32_t pending_writes = 0;
  CentralLinkState state = CentralLinkState::Dialing;
  bool was_up() const { return state == CentralLinkState::Ready || rebinding(); }
  bool rebinding() const { return state == CentralLinkState::Rebinding || state == CentralLinkState::RebindingAgain; }
};

struct DrainEntry {
  std::string peer;
  CentralLink link;
  std::uint64_t generation = 0;
  std::uint32_t pending_writes = 0;
};

// One step the central manager takes, planned by scan commands, dials and
// power changes and run in order.
struct CentralEffect {
  enum Tag : std::uint8_t { StartScan = 0, StopScan = 1, Connect = 2, DialFailed = 3 } tag = StartScan;
  std::string peer;
};
using CentralPlan = std::vector<CentralEffect>;

struct RadioOptions {
  RadioTimings timings;
  // Keeps the platform's managers from being created; none: read
  // QV_BLE_DISABLE_ADAPTER when the radio is made.
  std::optional<bool> disable_adapter;
  RadioConsole console;  // none: stderr_console()
};

class RadioDelegate final : public gatt::GattEvents, public std::enable_shared_from_this<RadioDelegate> {
 public:
  RadioDelegate(std::shared_ptr<gatt::GattPlatform> platform, gatt::RadioQueue queue, const WaitClock& clock,
                std::weak_ptr<ports::BleRadioReports> reports, RadioOptions options);

  // --- shared with the handle ---
  std::mutex phase_mu;
  ports::RadioAvail phase = ports::RadioAvail::Available;
  std::mutex lists_mu;
  std::vector<std::string> served;    // in order of their last write
  std::vector<std::string> released;  // kept once each
  std::atomic<std::uint64_t> dial_generation{0};

  gatt::RadioQueue& queue() { return queue_; }
  const WaitClock& clock() const { return clock_; }
  const RadioTimings& timings() const { return timings_; }
  bool adapter_disabled() const { return disabled_; }
  gatt::GattPlatform& platform() { return *platform_; }
  void set_reports(std::weak_ptr<ports::BleRadioReports> reports) { reports_ = std::move(reports); }

  // Runs one command (on the queue).
  void run(ports::RadioCommand cmd);

  // --- platform events (on the queue) ---
  void central_state(gatt::ManagerState state) override;
  void discovered(const std::string& peer, const gatt::AdvertData& advert, int rssi) override;
  void connected(const std::string& peer) override;
  void connect_failed(const std::string& peer, const std::optional<gatt::GattError>& error) override;
  void disconnected(const std::string& peer, const std::optional<gatt::GattError>& error) override;
  void services_discovered(const std::string& peer, const std::optional<gatt::GattError>& error) override;
  void characteristics_discovered(const std::string& peer, const gatt::Uuid& service,
                                  const std::optional<gatt::GattError>& error) override;
  void notify_state(const std::string& peer, const gatt::Uuid& characteristic, bool notifying,
                    const std::optional<gatt::GattError>& error) override;
  void value_updated(const std::string& peer, const gatt::Uuid& characteristic, const gatt::Bytes& value,
                     const std::optional<gatt::GattError>& error) override;
  void write_done(const std::string& peer, const gatt::Uuid& characteristic,
                  const std::optional<gatt::GattError>& error) override;
  void services_modified(const std::string& peer, const std::vector<gatt::Uuid>& invalidated) override;
  void peripheral_state(gatt::ManagerState state) override;
  void service_added(const gatt::Uuid& service, const std::optional<gatt::GattError>& error) override;
  void advertising_started(const std::optional<gatt::GattError>& error) override;
  void subscribed(const std::string& central, const gatt::Uuid& characteristic, std::size_t max_update_length) override;
  void unsubscribed(const std::string& central, const gatt::Uuid& characteristic) override;
  void write_requests(const std::vector<gatt::WriteRequest>& requests) override;
  void ready_to_update() override;

  // What a test reads of the queue's own state (on the queue).
  const std::vector<CentralLink>& central_links() const { return links_; }
  std::size_t sighting_count() const { return sightings_.size(); }
  std::size_t parked_count() const { return park_.size(); }

 private:
  template <class F>
  void report(F&& f) {
    if (auto r = reports_.lock()) f(*r);
  }
  void print(std::string_view line);

  // --- advertising (peripheral face) ---
  void start_advertising(ports::BleBytes beacon);
  void stop_advertising();
  bool ensure_peripheral();
  void publish_control_service();
  void advertise_pending_beacon();

  // --- scanning and sightings ---
  bool ensure_central();
  void start_scan();
  void stop_scan();
  void run_plan(const CentralPlan& plan);
  CentralPlan settle_scan();
  CentralPlan central_power_edge(ports::RadioAvail phase);
  void scan_report();
  void record_sighting(const std::string& peer);

  // --- central links ---
  CentralLink* find_link(std::string_view peer);
  std::optional<CentralLink> take_link(std::string_view peer);
  std::optional<DrainEntry> take_drain(std::string_view peer);
  void connect_command(const std::string& peer, std::uint64_t gen);
  void effect_connect(const std::string& peer);
  void effect_dial_failed(const std::string& peer);
  void central_connect_failed(const std::string& peer, std::string_view reason);
  void retry_transient_connect(const std::string& peer, std::string_view reason, bool connected);
  void central_cancel_after_write(const DrainEntry& entry, std::string_view reason);
  void central_link_rebound(const std::string& peer);
  void central_link_disconnected(const std::string& peer, std::string_view reason);
  void restart_rebind(CentralLink& link);
  void subscribe_tx(CentralLink& link);
  void write_frame(CentralLink& link, gatt::Bytes frame);
  bool central_send(const std::string& conn, gatt::Bytes& frame);
  bool central_disconnect(const std::string& peer);
  void release_central(const std::string& peer);
  void dial_timed_out(const std::string& peer, std::uint64_t gen);
  void disconnect_timed_out(const std::string& peer, std::uint64_t gen);
  void probe_central_links();
  void central_power_loss();

  // --- peripheral driver ---
  bool clear_served_central(std::string_view conn);
  void peripheral_send(const std::string& conn, gatt::Bytes frame);
  void peripheral_disconnect(const std::string& peer);
  void release_peripheral(const std::string& conn);
  void probe_served_centrals();
  void peripheral_power_loss();
  void drop_gone_central(const std::string& conn);

  const std::shared_ptr<gatt::GattPlatform> platform_;
  gatt::RadioQueue queue_;
  const WaitClock& clock_;
  std::weak_ptr<ports::BleRadioReports> reports_;
  const RadioTimings timings_;
  const bool disabled_;
  const RadioConsole console_;

  // --- central state ---
  std::vector<CentralLink> links_;
  std::vector<DrainEntry> drains_;
  std::optional<std::string> deferred_dial_;
  bool state_known_ = false;
  bool scan_wanted_ = false;
  bool scan_running_ = false;
  bool central_unavailable_ = true;
  std::map<std::string, bool, std::less<>> sightings_;  // peer key -> present (the platform holds the object)
  std::deque<std::string> recency_;                     // least recent first
  bool central_created_ = false;
  std::uint64_t last_dial_generation_ = 0;

  // --- peripheral state ---
  std::deque<std::pair<std::string, gatt::Bytes>> park_;
  std::optional<ports::BleBytes> pending_beacon_;
  bool published_ = false;
  bool advertising_ = false;
  bool tx_known_ = false;
  bool peripheral_created_ = false;
};

}  // namespace qv::ble::actor
