// RelayHolds: the per-transfer holds on the relay credentials that the
// account server mints (RelayMinter). A hold ties one server-side credential
// to the transfer that asked for it across every negotiation (session) of that
// transfer: it decides when to mint, lets a negotiation wait a short, fixed
// time for the answer, keeps the credential while the relay may be in use and
// gives it back on the server as soon as nobody can use it. A negotiation that
// gets nothing in time runs without a relay; the late answer is released.
//
// One per core session, created empty; the server credential refresh installs
// the minter and the spawner of the core runtime (install), and clears them
// when there is no server or no device identity. Until then negotiations use
// the configured TURN server and nothing is minted or released.
//
// Thread-safe. One lock ("relay holds lock") guards the hold table, the mint
// tasks, the minter and the spawner, and is held only for table work and for
// starting tasks, never across a request or a wait. Every mint and every
// release runs as a task of its own. Table transitions are logged under the
// state table `relay_hold` after the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/relay_hold_table.h"
#include "core/platform/runtime/runtime_handle.h"
#include "core/platform/wait_clock.h"
#include "core/platform/watch.h"
#include "core/ports/transports/data_rung.h"
#include "core/transports/webrtc_port.h"
#include "core/wires/server_signal/relay_minter.h"

namespace qv::transports::webrtc {

// Metric names: counters of mints answered, releases finished, and data paths
// opened direct or through a relay; one gauge per hold state ("…holds.Idle",
// "…holds.Held", …), set after every change of the table.
inline constexpr std::string_view kRelayMintsMetric = "webrtc.relay.mints";
inline constexpr std::string_view kRelayReleasesMetric = "webrtc.relay.releases";
inline constexpr std::string_view kRelayDirectOpensMetric = "webrtc.relay.direct_opens";
inline constexpr std::string_view kRelayRelayedOpensMetric = "webrtc.relay.relayed_opens";
inline constexpr std::string_view kRelayHoldsGaugePrefix = "webrtc.relay.holds.";

// What a negotiation that waited for its relay credential gets.
struct RelayCredentialOutcome {
  RelayChoice relay = DirectOnly{};
  // The mint was refused for the account's relay quota.
  bool over_quota = false;
  // releases_completed when the mint started.
  std::uint64_t release_generation = 0;
};

// Starts a task on the core runtime; false when that runtime is gone.
using RelayTaskSpawner = std::function<bool(boost::asio::awaitable<void>)>;

class RelayHolds : public std::enable_shared_from_this<RelayHolds> {
 public:
  // `clock` times the credential wait and stamps the table; it must outlive
  // the holds and every task they start.
  static std::shared_ptr<RelayHolds> create(const WaitClock& clock, const WebrtcTimings& timings = {});
  RelayHolds(const RelayHolds&) = delete;
  RelayHolds& operator=(const RelayHolds&) = delete;

  // Replaces the minter and spawner (both, or with a null minter or an empty
  // spawner, none).
  void install(std::shared_ptr<wires::RelayMinter> minter, RelayTaskSpawner spawn);

  // Binds `session` to the transfer's hold, creating the hold (Idle) when the
  // transfer has none; a session bound elsewhere leaves its old hold first.
  void bind(ports::SessionId session, sm::RelayKey transfer, std::uint64_t bytes);
  // While server-p2p is a candidate path of the session: mints ahead of the
  // negotiation (only for a device of an account); false withdraws that wish.
  void request_early(ports::SessionId session, bool candidate);
  // Replaces the bytes of the session's hold; nothing without one.
  void set_bytes(ports::SessionId session, std::uint64_t bytes);
  // The session is over: its mint is withdrawn, its hold abandoned, and the
  // session unbound.
  void end(ports::SessionId session);

  // The session's relay credential within WebrtcTimings::relay_credential_wait
  // of waiting: the minted (or shared) credential, UseConfigured without a
  // minter, DirectOnly otherwise. Never fails.
  boost::asio::awaitable<RelayCredentialOutcome> await_credential(ports::SessionId session);
  // The relay is not needed (or the attempt failed): the session's hold gives
  // its credential back. Nothing when the session is no hold's current one.
  void abandon(ports::SessionId session);

  // +1 for every finished release; the relay-backed rung waits on it.
  platform::Watch<std::uint64_t>& releases_completed() { return releases_completed_; }
  platform::Watch<std::uint64_t>& releases_in_flight() { return releases_in_flight_; }

  // Read-outs for tests and the metrics: the state of the transfer's hold,
  // the number of holds, and whether a mint task of the transfer is kept.
  std::optional<sm::RelayHoldState> state_of(const sm::RelayKey& transfer) const;
  std::size_t hold_count() const;
  bool has_mint_task(const sm::RelayKey& transfer) const;

  const WebrtcTimings& timings() const { return timings_; }
  const WaitClock& clock() const { return clock_; }

  struct MintTask;

 private:
  RelayHolds(const WaitClock& clock, const WebrtcTimings& timings) : clock_(clock), timings_(timings) {}

  struct Registry {
    sm::RelayHoldTable table;
    std::map<sm::RelayKey, std::shared_ptr<MintTask>> mints;
    std::shared_ptr<wires::RelayMinter> minter;
    RelayTaskSpawner spawn;
  };
  // What bind_ticket gives: a started mint task with its hold, or an outcome at once.
  struct Ticket {
    std::shared_ptr<MintTask> task;
    sm::RelayKey transfer{};
    RelayCredentialOutcome immediate;
  };

  std::int64_t now_ms() const;
  // Applies `event` to the transfer's hold with its effects (prunes, releases)
  // under the lock; the effect, if any.
  std::optional<sm::RelayHoldEffect> apply(const sm::RelayKey& transfer, sm::RelayHoldEvent event);
  // What one operation leaves for after the lock: its log lines and the
  // releases to start (both on destruction, declared before the lock).
  struct Effects {
    struct Release {
      std::shared_ptr<wires::RelayMinter> minter;
      RelayTaskSpawner spawn;
      sm::RelayKey transfer;
    };
    explicit Effects(RelayHolds& h) : holds(h) {}
    Effects(const Effects&) = delete;
    Effects& operator=(const Effects&) = delete;
    ~Effects();
    RelayHolds& holds;
    std::vector<Release> releases;
    sm::TableOutput out;
  };
  std::optional<sm::RelayHoldEffect> apply_locked(Registry& r, const sm::RelayKey& transfer, sm::RelayHoldEvent event,
                                                  Effects& fx);
  void start_release_locked(Registry& r, const sm::RelayKey& transfer, Effects& fx);
  Ticket bind_ticket(ports::SessionId session);
  void withdraw(ports::SessionId session);
  void park(const sm::RelayKey& transfer, std::shared_ptr<MintTask> task);
  void publish_gauges_locked(const Registry& r) const;

  boost::asio::awaitable<void> run_mint(std::shared_ptr<wires::RelayMinter> minter, sm::RelayKey transfer,
                                        std::uint64_t bytes, std::uint64_t generation, std::shared_ptr<MintTask> task);
  boost::asio::awaitable<void> run_release(std::shared_ptr<wires::RelayMinter> minter, sm::RelayKey transfer);

  const WaitClock& clock_;
  const WebrtcTimings timings_;
  NamedMutex<Registry> registry_{"relay holds lock"};
  platform::Watch<std::uint64_t> releases_completed_{0};
  platform::Watch<std::uint64_t> releases_in_flight_{0};
};

// The spawner of a core runtime held by `handle`: false once it is gone.
RelayTaskSpawner runtime_spawner(RuntimeHandle handle);

}  // namespace qv::transports::webrtc
