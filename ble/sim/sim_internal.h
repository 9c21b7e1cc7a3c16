// The simulated medium's tables and one radio's actor. Private to ble/sim.
//
// The medium's tables are the air as the operating systems see it (who
// advertises what, who scans, which links exist, the test's knobs), behind
// one mutex. Everything else a radio knows lives in its actor and is touched
// only on the actor's strand, except the three cells its handle shares (the
// phase, the served and released lists, the dial generation).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "ble/sim/sim_inbox.h"
#include "ble/sim/sim_medium.h"

namespace qv::ble::sim {

struct RadioActor;
class SimGattPlatform;

using LinkKey = std::pair<std::string, std::string>;  // central, peripheral

struct MediumState {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<RadioActor>, std::less<>> radios;
  std::map<std::string, ports::BleBytes, std::less<>> advertisers;  // address -> beacon on the air
  std::set<std::string, std::less<>> scanners;
  std::set<LinkKey> links;                       // links the air holds
  std::map<LinkKey, std::uint16_t> mtu;          // (lesser, greater) -> att_mtu
  std::set<LinkKey> silent;                      // (lesser, greater)
  std::map<LinkKey, std::size_t> lose;           // (from, to) -> frames still to lose
  std::map<std::string, std::pair<ports::FrameDropKind, std::size_t>, std::less<>> drops;  // sender -> kind, count
  std::map<std::string, std::weak_ptr<SimGattPlatform>, std::less<>> stations;  // the GATT-level back-ends
};

LinkKey unordered_key(std::string_view a, std::string_view b);

struct RadioActor : std::enable_shared_from_this<RadioActor> {
  RadioActor(std::shared_ptr<SimMedium> m, std::string addr, boost::asio::any_io_executor ex,
             std::weak_ptr<ports::BleRadioReports> r, SimRadioKnobs k, bool disabled_adapter);

  // --- fixed at creation ---
  const std::shared_ptr<SimMedium> medium;
  const std::string address;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  const SimRadioKnobs knobs;
  const bool disabled;

  // --- shared with the handle, each behind its own lock or atomic ---
  std::mutex phase_mu;
  ports::RadioAvail phase = ports::RadioAvail::Available;
  std::mutex lists_mu;
  std::vector<std::string> served;    // in order of their last write
  std::vector<std::string> released;  // released by the core, kept once
  std::atomic<std::uint64_t> dial_gen{0};
  std::atomic<bool> on_medium{true};

  // --- the strand's own ---
  std::weak_ptr<ports::BleRadioReports> reports;
  std::optional<ports::BleBytes> pending_beacon;
  bool published = false;  // the control service is up (peripheral side powered)
  bool advertising = false;
  bool scan_wanted = false;
  bool scan_running = false;
  std::uint64_t scan_epoch = 0;
  std::set<std::string, std::less<>> sighted;
  struct Central {
    std::uint64_t gen = 0;    // the dial that owns the entry; only its watchdog may fail it
    bool ready = false;
    std::uint16_t mtu = 0;
    std::uint64_t asked = 0;  // the generation the connect request in flight carries
  };
  std::map<std::string, Central, std::less<>> centrals;     // our central links by peer
  std::map<std::string, std::uint16_t, std::less<>> attached;  // centrals connected to us, with the link's mtu
  std::optional<std::string> deferred_dial;

  // Deliveries from the medium, due at a clock time, in the order sent, and
  // the radio's own posts, in one queue.
  std::shared_ptr<SimInbox> inbox;

  // Runs `fn` on the strand, keeping the actor alive until it has run.
  void post(std::function<void(RadioActor&)> fn);
  // Hands `fn` to the radio at `to` after the medium's latency; false when
  // no radio is there.
  bool deliver(std::string_view to, std::function<void(RadioActor&)> fn);
  // Runs `fn` on the strand once the clock reaches `deadline_ms`.
  void at(std::uint64_t deadline_ms, std::function<void(RadioActor&)> fn);
  void enqueue(std::function<void()> fn);

  // Reports, on the strand; nothing when the core is gone.
  template <class F>
  void report(F&& f) {
    if (auto r = reports.lock()) f(*r);
  }

  // The commands (on the strand).
  void run(ports::RadioCommand cmd);
  void start_advertising(ports::BleBytes beacon);
  void stop_advertising();
  void start_scan();
  void stop_scan();
  void connect(const std::string& peer, std::uint64_t gen);
  void disconnect(const std::string& peer);
  void release_peripheral(const std::string& conn);
  void release_central(const std::string& peer);
  void send(const std::string& conn, ports::BleBytes frame);
  void dial_timed_out(const std::string& peer, std::uint64_t gen);
  void probe_served_centrals();
  void probe_central_links();
  void set_phase(ports::RadioAvail phase);

  // What arrives from other radios (on the strand).
  void on_sighting(const std::string& from, const ports::BleBytes& beacon);
  void on_connect_request(const std::string& central, std::uint64_t gen);
  void on_connect_answer(const std::string& peripheral, std::uint64_t gen, std::optional<std::uint16_t> mtu);
  void on_write(const std::string& central, const ports::BleBytes& frame);
  void on_notify(const std::string& peripheral, const ports::BleBytes& frame);
  void on_central_gone(const std::string& central);
  void on_peripheral_gone(const std::string& peripheral);

  // Helpers.
  bool available();
  bool clear_served_central(std::string_view conn);
  void end_central(const std::string& peer, bool tell_peer);
  void hear_advertisers();
  void announce_beacon();
  // Whether a frame from here to `to` reaches it (silent links and lost
  // frames do not); consumes a lost frame.
  bool frame_crosses(std::string_view to);
  std::optional<ports::FrameDropKind> take_forced_drop();
  std::uint16_t link_mtu(std::string_view peer);
};

}  // namespace qv::ble::sim
