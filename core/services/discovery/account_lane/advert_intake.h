// One datagram off the discovery port, as the account-lane receiver takes it:
// other programs' datagrams are counted in "discovery.foreign_datagrams" and
// dropped silently; broken or failing adverts are logged, at most once per
// sender address per drop-log interval, so a flood cannot flood the log.
//
// Not thread-safe: one intake per receiver task. The replay set it is handed
// must be held under the live discovery state's lock for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/obs/metrics.h"
#include "core/services/discovery/account_lane/advert_validate.h"

namespace qv::discovery {

struct AdvertOwnIdentity {
  std::string account_id;
  std::string fingerprint;
  crypto::Ed25519PublicKey account_key{};
};

class AdvertIntake {
 public:
  AdvertIntake(AdvertOwnIdentity own, DiscoveryTimings timings = {})
      : own_(std::move(own)), timings_(timings), foreign_(obs::metrics_counter("discovery.foreign_datagrams")) {}

  // The validated advert, or none when it was dropped. `wall_ms` is the wall
  // clock (freshness), `mono_ms` the monotonic clock (log limiter).
  std::optional<ValidatedAdvert> take(std::string_view datagram, const std::string& source_ip, std::uint64_t wall_ms,
                                      std::uint64_t mono_ms, AdvertReplaySet& replay);

 private:
  void log_drop(std::string_view stage, const DiscoveryAdvert* advert, const QvError& error,
                std::string_view datagram, const std::string& source_ip, std::uint64_t mono_ms);

  AdvertOwnIdentity own_;
  DiscoveryTimings timings_;
  std::unordered_map<std::string, std::uint64_t> last_drop_log_;  // source IP -> monotonic ms
  obs::Counter foreign_;
};

}  // namespace qv::discovery
