// The core session's nearby routing: this device's LAN discovery socket (one
// per port, shared by the advertiser and the one receive loop), visibility
// with its optional deadline, the advert run, the LAN watch, the nearby scan
// verbs, the sightings listener that feeds the unified device registry, the
// rescan cool-down and the periodic registry sweep.
//
// One per core session, which owns it and keeps the registry alive as long.
// Thread-safe: each cell has its own lock and no operation holds two at once;
// listeners are called with no lock held. Operations may block briefly (they
// run on the shell's offload threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/clocks.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/services/discovery/nearby_advert.h"
#include "core/services/discovery/nearby_device.h"
#include "core/services/discovery/nearby_discovery.h"
#include "core/services/discovery/unified_registry.h"
#include "core/session/nearby_routing/visibility_listener.h"
#include "core/transports/ble_context/ble_timings.h"
#include "core/wires/lan_discovery/net_change_notifier.h"

namespace qv::nearby {

// This device as the nearby advert shows it.
struct NearbyIdentity {
  std::string device_id;        // 64 lowercase hex
  std::string display_name;     // may be empty ("Nearby device" goes out)
  std::string device_type = "desktop";
  std::string tls_fingerprint;  // 64 lowercase hex
  std::optional<std::string> ble_token;  // 16 lowercase hex, when BLE-visible
};

struct NearbyRoutingConfig {
  NearbyIdentity identity;
  // This device's name as it is now, read at every advertiser start (a rename
  // reaches the next run); empty: identity.display_name is used.
  std::function<std::string()> display_name;
  std::uint16_t discovery_port = 0;  // 0: the LAN discovery port
  std::uint16_t control_port = 0;    // 0: the LAN control port
  lan::InterfaceSource interface_source;            // empty: probe the default route
  std::shared_ptr<lan::NetChangeNotifier> notifier; // null: the process's netlink watcher
  const Clock* clock = &system_clock();
  const lan::DiscoveryPacing* pacing = &lan::real_discovery_pacing();
  std::uint64_t advert_interval_ms = discovery::kNearbyAdvertIntervalMs;
  std::uint64_t stale_window_ms = discovery::kNearbyStaleWindowMs;  // silence after which a scanned device is lost
  std::uint64_t rescan_cooldown_ms = ble::BleTimings{}.rescan_cooldown_ms;  // between two rescans that run
  // At most this many known devices get the advert by unicast as well.
  std::size_t unicast_targets_cap = 8;
  // The visible advert's friend tokens, asked at every advert; empty: none.
  std::function<std::vector<std::string>()> friend_tokens;
  // The advert sent while this device is not visible, asked at every advert
  // with the advertiser run's secret and the LAN address advertised; none
  // (or empty): nothing is sent then.
  std::function<std::optional<discovery::NearbyAdvert>(const crypto::ByteArray<32>& run_secret,
                                                       const std::string& lan_addr)>
      dark_advert;
  // The intake of every LAN advert heard: files it in the registry and gives
  // the advert as filed (a hidden device's under the id its tokens named),
  // or none when it is dropped. Empty: the advert is filed as heard, and a
  // hidden device's dropped.
  std::function<std::optional<discovery::NearbyDevice>(discovery::UnifiedRegistry&, const discovery::NearbyDevice&)>
      lan_sighting;
};

inline constexpr std::uint64_t kLanWatchRetryMs = 5'000;

class NearbyRouting : public std::enable_shared_from_this<NearbyRouting> {
 public:
  static std::shared_ptr<NearbyRouting> create(std::shared_ptr<discovery::UnifiedRegistry> registry,
                                               NearbyRoutingConfig config);
  ~NearbyRouting();
  NearbyRouting(const NearbyRouting&) = delete;
  NearbyRouting& operator=(const NearbyRouting&) = delete;

  // Starts the periodic registry sweep (every 5 s). Once.
  void start_background();
  // Stops every loop this object runs (advert, LAN watch, scan, sweep) and waits for them.
  void shutdown();

  // The LAN control address this device gives out, "ip:port"; Transport "this
  // device has no reachable LAN IPv4 address — connect it to Wi-Fi".
  Result<std::string> pairing_lan_addr();

  // Visibility. NoRadioAvailable when visible is asked with no LAN address
  // (no BLE radio carries visibility here); nothing changes then.
  Status nearby_visibility_advert(bool visible, std::uint32_t timeout_secs);
  bool nearby_visible() const;
  // The advertiser's check: ends a timed visibility whose deadline passed.
  bool nearby_visible_now();
  void set_visibility_listener(std::shared_ptr<VisibilityListener> listener);

  // The nearby scan verbs. The shell's listener gets every sighting after the
  // registry has taken it.
  void set_shell_nearby_listener(std::shared_ptr<discovery::NearbyDiscoveryListener> listener);
  Status start_nearby_discovery();
  void stop_nearby_discovery();
  bool is_nearby_discovering() const;
  // The LAN discovery runs the nearby scan on its own behalf, so that
  // friends' nearby adverts are heard: when the user runs no scan, the scan
  // starts held by discovery (is_nearby_discovering stays false). While the
  // LAN discovery runs, the user's stop hands the scan back to it.
  Status hold_nearby_for_discovery();
  // The LAN discovery stopped: a scan it held stops too.
  void release_nearby_for_discovery();
  // Milliseconds until the next rescan may run (15000 right after one ran);
  // InvalidArgument "nearby scan not running: start the Nearby scan first".
  // A rescan that runs sends one LAN advert and restarts the BLE scan.
  Result<std::uint32_t> rescan_nearby();
  // How a rescan restarts the BLE scan: BLE control sets it (it stops and
  // starts the scan when a radio and a role are there and scanning is wanted
  // and held back by nothing); empty: a rescan leaves BLE alone. Called with
  // no lock of this object held.
  void set_ble_rescan(std::function<void()> restart_ble_scan);
  // How Bluetooth carries visibility: whether it can (a radio, BLE control
  // started with a mode other than "off", advertising allowed) and whether
  // its advertising is up, and the hidden mark of its beacon to set. BLE
  // control sets it; empty: Bluetooth carries nothing. Called with no lock
  // of this object held.
  struct BleVisibility {
    std::function<std::pair<bool, bool>()> can_carry_and_up;
    std::function<void(bool visible)> set_visible;
  };
  void set_ble_visibility(BleVisibility hooks);

  // The LAN advertiser: stops any previous run, then starts a new one.
  Status start_friend_lan_service();
  void stop_advert_run();
  bool advert_running() const;

  discovery::UnifiedRegistry& registry() { return *registry_; }
  // This device as the next advertiser start announces it (the name as it is
  // now; an empty one goes out as "Nearby device").
  NearbyIdentity advertised_identity() const;
  // The addresses a visible advert also goes to by unicast: the known
  // devices' (own account, paired, friends') on this network, up to the cap.
  std::vector<std::string> unicast_targets();

 private:
  NearbyRouting(std::shared_ptr<discovery::UnifiedRegistry> registry, NearbyRoutingConfig config);
  class Sightings;
  struct AdvertRun;
  struct LoopThread;

  Result<std::shared_ptr<lan::DiscoverySocket>> discovery_socket();
  Result<std::shared_ptr<discovery::NearbyDiscovery>> nearby_discovery();
  void start_lan_watch(std::string_view reason);
  void stop_lan_watch();
  void arm_visibility_timer(std::uint64_t deadline);
  void stop_visibility_timer();
  void tell_visibility(bool visible);
  std::uint16_t discovery_port() const;
  std::uint16_t control_port() const;

  std::shared_ptr<discovery::UnifiedRegistry> registry_;
  NearbyRoutingConfig config_;
  NamedMutex<std::shared_ptr<lan::DiscoverySocket>> socket_{"nearby socket lock"};
  NamedMutex<std::shared_ptr<discovery::NearbyDiscovery>> discovery_{"nearby discovery lock"};
  NamedMutex<std::shared_ptr<discovery::NearbyDiscoveryListener>> shell_listener_{"nearby discovery listener lock"};
  struct Visibility {
    bool visible = false;
    std::optional<std::uint64_t> deadline;
    std::shared_ptr<VisibilityListener> listener;
  };
  NamedMutex<Visibility> visibility_{"nearby visibility lock"};
  NamedMutex<std::shared_ptr<AdvertRun>> advert_run_{"advert run lock"};
  NamedMutex<std::shared_ptr<LoopThread>> lan_watch_{"lan watch shutdown lock"};
  NamedMutex<std::shared_ptr<LoopThread>> visibility_timer_{"visibility timer lock"};
  NamedMutex<std::shared_ptr<LoopThread>> sweep_task_{"unified sweep shutdown lock"};
  NamedMutex<std::optional<std::uint64_t>> last_rescan_{"rescan cool-down lock"};
  NamedMutex<std::function<void()>> ble_rescan_{"ble rescan hook lock"};
  NamedMutex<BleVisibility> ble_visibility_{"ble visibility hook lock"};
  std::atomic<bool> lan_watch_waiting_{false};
  std::atomic<bool> nearby_held_by_discovery_{false};
  std::atomic<bool> lan_discovery_on_{false};
  std::shared_ptr<void> net_subscription_;
};

}  // namespace qv::nearby
