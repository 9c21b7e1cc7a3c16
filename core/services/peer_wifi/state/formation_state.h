// The process-wide memory of direct Wi-Fi formations: recent failures per peer
// (two within the window quarantine the peer) and the user's recent declines
// (which silence the next questions about that peer).
//
// Thread-safe: one mutex, "peer wifi formation state lock", taken alone and
// briefly; an exception under it is fatal with that name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/services/peer_wifi/state/peer_wifi_error.h"
#include "core/services/peer_wifi/state/peer_wifi_timeouts.h"

namespace qv::peer_wifi {

inline constexpr std::string_view kFormationStateLock = "peer wifi formation state lock";

class FormationState {
 public:
  explicit FormationState(PeerWifiTimeouts timeouts = {}) : timeouts_(timeouts) {}
  FormationState(const FormationState&) = delete;
  FormationState& operator=(const FormationState&) = delete;

  // Drops the peer's failures that are a window old or older (a future instant
  // counts as 0 old); Quarantined when the limit still remain. `now` monotonic.
  std::optional<PeerWifiError> quarantine_check(std::string_view peer, std::uint64_t now);
  void record_failure(std::string_view peer, std::uint64_t now);

  // Whether a decline of this peer younger than the decline memory is on
  // record (a future instant counts as younger).
  bool declined_recently(std::string_view peer, std::uint64_t now);
  // Forgets declines that are a memory old, then stores `at` for the peer.
  void record_decline(std::string_view peer, std::uint64_t at);

 private:
  struct Memory {
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> failures;
    std::map<std::string, std::uint64_t, std::less<>> declines;
  };
  const PeerWifiTimeouts timeouts_;
  NamedMutex<Memory> memory_{kFormationStateLock};
};

// The process's formation state, created on first use.
FormationState& formation_state();

}  // namespace qv::peer_wifi
