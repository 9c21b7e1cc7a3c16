// What the core does when the app comes forward, goes back, or the network
// under it moves. Everything is best effort: nothing returns an error, a
// failure is logged and the next edge tries again.
//
// A foreground edge re-arms BLE auto-reconnect, then (at most once per
// debounce window unless the state really changed) probes the receivers'
// listeners, resets the pooled HTTP clients, sweeps retention and, with
// presence on, kicks the signalling connection. A background edge only records
// the state. A network change marks every proven BLE link for a fresh dial and
// leaves the listeners alone.
//
// Thread-safe; callers are commands on their own threads. No lock is held
// while a ForegroundHost method runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/app_lifecycle_table.h"
#include "core/platform/clocks.h"
#include "core/services/discovery/discovery_timings.h"
#include "core/session/lifecycle/foreground_probe.h"

namespace qv::session {

// The session's side of the edges. Each method is called without any lock of
// the revalidator held.
class ForegroundHost {
 public:
  virtual ~ForegroundHost() = default;
  // The BLE auto-reconnect peers, copied; each is then armed in turn.
  virtual std::vector<std::string> auto_reconnect_peers() = 0;
  virtual void arm_auto_reconnect(const std::string& peer) = 0;
  // The running receivers; an empty list means none.
  virtual std::vector<ProbedReceiver> receivers() = 0;
  // Runs foreground_probe over `receivers` off the caller's thread.
  virtual void spawn_probe(std::vector<ProbedReceiver> receivers) = 0;
  virtual void reset_http_clients() = 0;
  virtual void retention_sweep() = 0;
  virtual bool presence_on() = 0;
  // Marks every proven BLE link as needing a fresh dial with `cause`; answers
  // how many links changed (0 without a BLE role).
  virtual std::size_t invalidate_proven_ble_links(std::string_view cause) = 0;
  // The ports of the receivers' control listeners that hold an address.
  virtual std::vector<std::uint16_t> control_ports() = 0;
};

// Opens (or re-uses) the signalling connection. Filled by the signalling
// service; until then a kick is deferred and replayed when a server is set.
using WsKickHook = std::function<void()>;

class ForegroundRevalidator {
 public:
  ForegroundRevalidator(const Clock& clock, sm::AppLifecycleTable& table, discovery::DiscoveryTimings timings = {});

  // One lifecycle edge from set_app_foreground or the listener registration.
  void revalidate(ForegroundHost& host, bool is_foreground);

  // Installs the signalling kick (nullptr: none configured yet).
  void set_ws_kick_hook(WsKickHook hook);
  // Kicks through the hook, or defers the kick without one.
  void kick_signal_ws();
  // A signal server became configured: consumes a deferred kick and, with
  // presence on, replays it. Answers whether it kicked.
  bool replay_deferred_ws_kick(bool presence_on);
  bool ws_kick_deferred() const { return ws_kick_deferred_.load(); }

  // One change of the network cost class.
  void on_net_change(ForegroundHost& host, std::uint8_t cost_class);

 private:
  const Clock& clock_;
  sm::AppLifecycleTable& table_;
  discovery::DiscoveryTimings timings_;
  NamedMutex<std::optional<std::uint64_t>> last_foreground_kick_{"foreground kick lock"};
  NamedMutex<WsKickHook> ws_kick_hook_{"ws kick hook lock"};
  std::atomic<bool> ws_kick_deferred_{false};
};

// The process's revalidator over the system clock and the process-wide
// lifecycle table (one core per process).
ForegroundRevalidator& foreground_revalidator();

}  // namespace qv::session
