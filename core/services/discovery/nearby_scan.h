// The nearby scan: turns nearby advert datagrams into a live list of nearby
// devices, reporting each device when it first shows up (once per start
// generation) and when it has been silent for the stale window.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/discovery/discovery_timings.h"
#include "core/services/discovery/nearby_advert.h"
#include "core/services/discovery/nearby_device.h"
#include "core/wires/lan_discovery/discovery_fault.h"
#include "core/wires/lan_discovery/discovery_socket.h"

namespace qv::discovery {

inline constexpr std::size_t kNearbyMaxDatagram = 4096;
inline constexpr std::size_t kNearbyPeerCap = 100;
inline constexpr std::size_t kNearbyFriendTokenCap = 32;
inline constexpr std::uint64_t kNearbyStaleWindowMs = static_cast<std::uint64_t>(DiscoveryTimings{}.nearby_stale_window.count());
inline constexpr std::uint64_t kNearbySweepSpacingMs = 200;
inline constexpr std::uint64_t kNearbyRecvTimeoutMs = 100;

// The advert a datagram carries when it passes every rule of the scan: at most
// 4096 bytes, one JSON value nested no deeper than 128, no account-lane key,
// the required keys with their types, "nearby" true, lowercase 64-hex device
// id and fingerprint, alias <= 128 bytes and type <= 32 bytes, and not this
// device's own fingerprint (compared only when `own_fingerprint` has 64
// characters). Friend tokens, identity token and os come back unsanitised.
// Pure; thread-safe.
std::optional<NearbyAdvert> validate_nearby_advert(std::span<const std::uint8_t> datagram,
                                                   std::string_view own_fingerprint);

// The device a valid advert reports, heard from `source`: the control address
// is the source IP with `control_port` (the advert's own is not used).
NearbyDevice nearby_device_from(const NearbyAdvert& advert, const lan::DatagramSource& source,
                                std::uint16_t control_port);

class NearbyDiscoveryListener {
 public:
  virtual ~NearbyDiscoveryListener() = default;
  virtual void on_device_appeared(const NearbyDevice& device) = 0;
  virtual void on_device_lost(const std::string& device_id) = 0;
  virtual void on_discovery_stopped(const QvError& error) = 0;
};

// The receive loop's peer table; private to one loop.
class NearbyPeerTable {
 public:
  // Records a valid advert of `device_id` seen at `now` under start
  // generation `generation` from `source` (the address it came from); true
  // when the device is appearing (new, last recorded under another
  // generation, or now heard from another address: a device whose first
  // network went keeps advertising on its other one, and must be looked for
  // there). A new device is dropped (false) while the table is full.
  bool record(const std::string& device_id, std::uint64_t generation, std::uint64_t now, std::string_view source = {});
  // At most every 200 ms: the devices silent for `stale_ms` or more, removed.
  // Each comes with its age.
  std::vector<std::pair<std::string, std::uint64_t>> sweep(std::uint64_t now, std::uint64_t stale_ms);
  std::size_t size() const { return peers_.size(); }

 private:
  struct Entry {
    std::uint64_t generation = 0;
    std::uint64_t last_advert = 0;
    std::string source;
  };
  std::map<std::string, Entry> peers_;
  std::optional<std::uint64_t> last_sweep_;
};

struct NearbyScanConfig {
  std::shared_ptr<lan::DiscoverySocket> socket;
  std::shared_ptr<NearbyDiscoveryListener> listener;  // may be null
  std::shared_ptr<std::atomic<bool>> stop;
  std::string own_fingerprint;
  std::uint64_t stale_window_ms = kNearbyStaleWindowMs;
  std::shared_ptr<std::atomic<std::uint64_t>> start_counter;
  std::uint16_t control_port = 0;
  const lan::DiscoveryPacing* pacing = &lan::real_discovery_pacing();
};

// The receive loop: blocks the calling thread (receives of 100 ms) until the
// stop flag is raised or a restart fails for good, which raises the flag and
// tells the listener on_discovery_stopped ("nearby scan stopped: ...").
void recv_nearby_advert(const NearbyScanConfig& config);

}  // namespace qv::discovery
