// The direct Wi-Fi platform adapter over NetworkManager on the system bus.
//
// It hosts a group as a volatile access-point profile whose IPv4 method is
// "shared" (NetworkManager serves DHCP on it), and joins one with a volatile
// station profile (DHCP, the joiner address the host gave, or link-local
// only). Volatile profiles live in NetworkManager's memory alone and vanish
// when deactivated, so a group's key never reaches the disk. Leaving
// deactivates the group and, when the device was on a network before and
// autoconnect has not brought one back within 10 s, activates that previous
// connection once.
//
// Lanes come from the radio switches and NetworkManager's permissions; a
// change of either is reported to the sink as a grant change. Every call may
// block on the bus (at most a few seconds a call); the join's address wait
// runs on a thread of its own. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "core/platform/peer_wifi/peer_wifi_platform.h"
#include "core/platform/wait_clock.h"

namespace qv::desktop {

struct NmProfile;

// Every profile this program makes is named with this prefix, then the
// owner tag of its process (write_atomic.h) and the formation's number; the
// start-up clean-up removes only unsaved profiles that carry it, and of those
// only the ones whose process is gone.
inline constexpr std::string_view kNmProfilePrefix = "quorvane-peer-wifi-";
inline constexpr std::string_view kNmLogTarget = "qv::platform::nm";

struct NmPeerWifiOptions {
  std::string bus_address;                // empty: the system bus
  const WaitClock* clock = nullptr;       // null: the system's
};

class NmPeerWifiPlatform final : public platform::PeerWifiPlatform {
 public:
  // None when the bus cannot be reached.
  static std::shared_ptr<NmPeerWifiPlatform> open(const NmPeerWifiOptions& options = {});
  ~NmPeerWifiPlatform() override;
  NmPeerWifiPlatform(const NmPeerWifiPlatform&) = delete;
  NmPeerWifiPlatform& operator=(const NmPeerWifiPlatform&) = delete;

  void set_link_sink(std::shared_ptr<platform::PeerWifiAdapterSink> sink) override;
  std::optional<platform::PeerWifiCaps> caps() const override;
  platform::PlatformLaneStates lane_states() const override;
  Result<platform::HostedGroup> host_group(std::uint64_t link) override;
  Status join_group(platform::GroupJoinRequest request, std::uint64_t link) override;
  Status leave_group() override;

  // Deletes the unsaved profiles a stopped run left behind (those named with
  // kNmProfilePrefix whose process is gone, so that the group a killed run
  // kept up goes down with its profile); a running instance's profiles and
  // saved profiles stay whatever they are called. Returns how many were deleted.
  std::size_t remove_stale_profiles();

  // Blocks until every thread the adapter started has ended (tests).
  void join_threads();

 private:
  explicit NmPeerWifiPlatform(GDBusConnection* bus, const WaitClock& clock);

  struct Active {
    std::string profile;  // the settings connection's path
    std::string active;   // the active connection's path
  };
  std::optional<std::string> wifi_device() const;
  // A new formation numbered `link` starts on `device`: its generation, the
  // connection to go back to, and the Forming report.
  struct Formation {
    std::uint64_t generation;
    std::optional<std::string> home;
  };
  Formation begin_formation(std::uint64_t link, const std::string& device);
  // The settings connection the device runs now, unless it is one of ours.
  std::optional<std::string> home_of(const std::string& device) const;
  // Refuses a group named like a saved profile (joining would overwrite it).
  Status saved_ssid_clash(const std::string& ssid) const;
  std::shared_ptr<platform::PeerWifiAdapterSink> sink() const;
  void report(std::uint64_t link, const platform::AdapterLinkReport& r) const;
  // Sleeps on the clock until `deadline_ms`; false when the adapter closes or
  // the formation `generation` is no longer the current one first.
  bool sleep_until(std::uint64_t deadline_ms, std::uint64_t generation) const;
  void start_thread(std::function<void()> body);
  void on_bus_change();
  std::optional<Active> add_and_activate(const std::string& device, const NmProfile& p, std::string& why);
  // Deactivates the group and deletes its profile if it is still listed.
  void drop(const Active& group);
  void join_wait(std::uint64_t generation, std::uint64_t link, std::string device, std::string active,
                 std::string host, bool link_local);
  // Waits for autoconnect to bring a network back (a profile other than
  // `group`'s), else activates `home` once.
  void teardown(std::uint64_t generation, std::string device, std::string home, std::string group);

  GDBusConnection* bus_;
  const WaitClock& clock_;
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> failed_generation_{0};
  mutable std::mutex mu_;
  std::shared_ptr<platform::PeerWifiAdapterSink> sink_;
  std::uint64_t link_ = 0;                 // the formation the reports name
  std::optional<Active> group_;            // the group hosted or joined now
  std::optional<std::string> home_;        // the connection the device was on before
  std::optional<platform::PlatformLaneStates> last_lanes_;
  std::vector<std::thread> threads_;
  GMainContext* watch_context_ = nullptr;
  GMainLoop* watch_loop_ = nullptr;
  std::thread watcher_;
};

// When NetworkManager owns its name on the system bus: removes the stale
// profiles on a thread of its own, hands the adapter the core's sink and
// registers it as the process's direct Wi-Fi adapter. False (nothing
// registered) otherwise.
bool register_network_manager_peer_wifi();

}  // namespace qv::desktop
