// The nearby advert: the compact JSON a device announces itself with on UDP
// 53317 every 2 s (multicast, plus unicast supplements to devices it already
// knows), and the advertiser that builds and sends it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/services/discovery/nearby_scan_error.h"
#include "core/wires/lan_discovery/discovery_fault.h"

namespace qv::lan {
class DiscoverySocket;
}

namespace qv::discovery {

inline constexpr std::string_view kNearbyDefaultAlias = "Nearby device";
inline constexpr std::uint64_t kNearbyAdvertIntervalMs = 2'000;
// "os" of this build.
inline constexpr std::string_view kNearbyOwnOs = "linux";
// The device id a hidden device's advert carries in place of its own.
inline constexpr std::string_view kDarkNearbyDeviceId =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct OrvNearbyBlock {
  std::string device_id;
  std::string type;
  std::string control_addr;
  std::optional<std::string> os;
  friend bool operator==(const OrvNearbyBlock&, const OrvNearbyBlock&) = default;
};

// Fields in the order they are written; "protocol", "port", "announce",
// "nearby" and "v" are fixed by the writer.
struct NearbyAdvert {
  std::string alias;
  std::string device_type;
  std::string fingerprint;
  OrvNearbyBlock orv;
  std::optional<std::string> identity_token;
  std::vector<std::string> friend_tokens;
  friend bool operator==(const NearbyAdvert&, const NearbyAdvert&) = default;
};

// The compact JSON text; absent optionals and an empty friend list are left out.
std::string serialize_nearby_advert(const NearbyAdvert& advert);

// What the advertiser asks each pass. Every callable may be empty (none).
struct NearbyAdvertSources {
  // Whether the device is nearby-visible now; also ends a timed visibility.
  std::function<bool()> visible_now;
  std::function<std::vector<std::string>()> friend_tokens;
  // A complete dark advert, or none (nothing is sent then).
  std::function<std::optional<NearbyAdvert>()> dark_advert;
  // IP addresses the visible and the dark advert also go to by unicast.
  std::function<std::vector<std::string>()> visible_targets;
  std::function<std::vector<std::string>()> dark_targets;
};

// Read-only after construction; shared by the advert loop and rescan_nearby.
class NearbyAdvertiser {
 public:
  // `visible` holds the visible advert's fields (friend tokens are asked each
  // pass); an empty alias goes out as "Nearby device".
  NearbyAdvertiser(NearbyAdvert visible, std::shared_ptr<lan::DiscoverySocket> socket, NearbyAdvertSources sources);

  // Builds the current advert and sends it once: unicast supplements first,
  // then multicast. Success when the multicast or at least one supplement
  // went out, or when there was nothing to send; else the multicast error in
  // the variant that wraps a QvError.
  std::expected<void, NearbyScanError> build_nearby_advert() const;

  lan::DiscoverySocket& socket() const { return *socket_; }

 private:
  NearbyAdvert visible_;
  std::shared_ptr<lan::DiscoverySocket> socket_;
  NearbyAdvertSources sources_;
};

// The advert loop: a pass every `interval_ms`, the fault policy after a failed
// pass. Blocks the calling thread until `stop` is raised (seen within a
// quarter interval) or a restart fails for good (then `stop` is raised and a
// warning logged).
void run_nearby_advert_loop(std::uint64_t interval_ms, const NearbyAdvertiser& advertiser, std::atomic<bool>& stop,
                            const lan::DiscoveryPacing& pacing);

}  // namespace qv::discovery
