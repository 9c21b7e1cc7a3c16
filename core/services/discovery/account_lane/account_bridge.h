// The account bridge between the account lane and the shell's listener:
// every device of this account the lane hears becomes a live entry and is
// fed into the unified device list as a LAN sighting; a device the lane
// loses, or an entry nobody confirmed for the bridge expiry, is withdrawn.
//
// Thread-safe. "account bridge live lock" is never held while a sink or the
// inner listener runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/platform/clocks.h"
#include "core/services/discovery/account_lane/account_lane_listener.h"
#include "core/services/discovery/discovery_timings.h"

namespace qv::discovery {

struct BridgeEntry {
  std::optional<std::uint64_t> loss_clock;  // monotonic ms; none while the lane reports the device
  LanSocketAddr endpoint;
  bool bridged = false;
};

// The core's side: feed a sighting (false when the device is not one to
// show: outside the roster, pending revocation, or the core gone), withdraw
// one, and tell whether the unified list already shows a device at an
// endpoint (its row is on the LAN at that control address).
struct BridgeSink {
  std::function<bool(const std::string& device_id, const LanSocketAddr& endpoint, bool inbound)> bridge;
  std::function<void(const std::string& device_id)> withdraw;
  std::function<bool(const std::string& device_id, const LanSocketAddr& endpoint)> shown;
};

// One per core session; listeners come and go with each start.
class AccountBridgeState {
 public:
  NamedMutex<std::unordered_map<std::string, BridgeEntry>>& live() { return live_; }
  // Each start: every entry without a loss clock gets one at `now`, so what a
  // previous run learnt must be heard again within the expiry.
  void start_loss_clocks(std::uint64_t now);

 private:
  NamedMutex<std::unordered_map<std::string, BridgeEntry>> live_{"account bridge live lock"};
};

class AccountBridgeListener final : public LanDiscoveryListener {
 public:
  AccountBridgeListener(std::shared_ptr<LanDiscoveryListener> inner, BridgeSink sink,
                        std::shared_ptr<AccountBridgeState> state, const Clock& clock = system_clock(),
                        DiscoveryTimings timings = {})
      : inner_(std::move(inner)), sink_(std::move(sink)), state_(std::move(state)), clock_(clock), timings_(timings) {}

  void on_peer_appeared(const AccountLanePeer& peer) override;
  void on_peer_lost(const std::string& device_id) override;
  void on_discovery_stopped(const QvError& error) override;

  // An inbound control connection from an identified device of the account.
  void on_inbound(const std::string& device_id, const LanSocketAddr& peer_ip);
  // Withdraws every clocked entry older than the expiry, then bridges again
  // every entry the list does not show (its row was reaped, or it was never
  // bridged). Returns the withdrawn ids.
  std::vector<std::string> sweep();

 private:
  std::shared_ptr<LanDiscoveryListener> inner_;
  BridgeSink sink_;
  std::shared_ptr<AccountBridgeState> state_;
  const Clock& clock_;
  DiscoveryTimings timings_;
};

}  // namespace qv::discovery
