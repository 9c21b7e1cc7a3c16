// The two loops of a running account lane: the sender, which puts this
// device's signed advert on the LAN every interval (once to the multicast
// group, once to every address the account's devices were last seen at), and
// the receiver, which checks every datagram of the discovery port and reports
// the devices of this account it hears, appearing and lost.
//
// Each loop blocks the thread it runs on (its own plain thread) and ends when
// the shared stop flag is raised, or after a fatal socket fault, which raises
// the flag (ending the other loop too) and reaches the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/named_mutex.h"
#include "core/identity/cert/device_cert.h"
#include "core/services/discovery/account_lane/account_lane_listener.h"
#include "core/services/discovery/account_lane/advert_validate.h"
#include "core/services/discovery/discovery_timings.h"
#include "core/wires/lan_discovery/discovery_fault.h"

namespace qv::lan {
class DiscoverySocket;
}

namespace qv::discovery {

// This device's certificate as the sender copies it every cycle.
using AdvertCertCell = NamedMutex<identity::SignedCertBody>;

struct AdvertIdentity {
  std::string account_id;
  std::string fingerprint;  // this device's TLS certificate fingerprint
  std::shared_ptr<AdvertCertCell> cert;
  crypto::Ed25519PublicKey account_key{};
  std::shared_ptr<const crypto::SecretBytes> signing_seed;  // 32 bytes, wiped when the last holder goes
};

// Shared between the receiver and the discovery that owns it, which clears
// the replay set when it shuts down.
struct LiveDiscoveryState {
  NamedMutex<AdvertReplaySet> replay{"live discovery state lock"};
  std::atomic<bool> running{true};
};

struct AdvertEngineConfig {
  AdvertIdentity identity;
  DiscoveryTimings timings;
  std::uint16_t control_port = 53318;
  std::uint16_t discovery_port = 53317;
  std::shared_ptr<lan::DiscoverySocket> socket;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<LanDiscoveryListener> sink;
  // The addresses the account's devices were last seen at; empty: none.
  std::function<std::vector<std::string>()> unicast_targets;
  // True while the multicast leg must be withheld (the send then counts as done).
  std::function<bool()> multicast_withheld;
  // The network cost class now (3: offline, nothing is sent); empty: never offline.
  std::function<std::uint8_t()> net_cost;
  std::shared_ptr<LiveDiscoveryState> live;
  const lan::DiscoveryPacing* pacing = &lan::real_discovery_pacing();
};

// Consecutive failures after which a unicast target is skipped until the
// network cost moves.
inline constexpr std::uint32_t kUnicastMuteAfter = 5;

// The sender's muted unicast targets, private to one sender.
class UnicastMutes {
 public:
  // Sends to every target not muted; true when one send succeeded. Targets
  // that left the list are forgotten.
  bool send_all(const std::vector<std::string>& targets,
                const std::function<Status(const std::string&)>& send);
  void clear() { counts_.clear(); }
  std::size_t size() const { return counts_.size(); }

 private:
  std::vector<std::pair<std::string, std::uint32_t>> counts_;
};

// Whether the advert's multicast leg goes out: withheld while this device is
// not nearby-visible and its dark beacon emits (then the LAN sees it only
// through the beacon and the unicast supplement). The first decision and
// every change are logged. Shared by every send through one socket.
class MulticastGate {
 public:
  // `visibility_known` false (the core is gone): never withheld.
  bool withheld(bool visibility_known, bool nearby_visible, bool dark_beacon_emitting);

 private:
  std::atomic<std::uint8_t> state_{0};  // 0 undecided, 1 emitting, 2 withheld
};

void account_advert_send(const AdvertEngineConfig& config);
void recv_discovery_advert(const AdvertEngineConfig& config);

}  // namespace qv::discovery
