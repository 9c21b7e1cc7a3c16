// The LAN watcher of one session: while the session's control runs on a
// slower wire (BLE, the server relay, a direct Wi-Fi lane), it keeps probing
// the peer's LAN addresses with a growing back-off, and admits the first LAN
// control line that answers into the session's control mirror as a Lan wire.
// A direct Wi-Fi control wire is retired then ("superseded by a real LAN");
// BLE and relay wires stay as standbys. The upgrade hook tells the session's
// data side that a LAN path is there.
//
// One task per session on the core runtime. It ends when the mirror is gone,
// the stop notifier fires, or the mirror refuses the LAN wire. The wake
// notifier (the mirror fires it on every wire death) cuts a long wait short,
// so a lost LAN is probed again within the first short nap. A change of the
// local network (a link coming up, an address added) may have brought the
// peer's LAN back, so it cuts the nap too and the watcher probes at once,
// from the first back-off again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/wires/lan_discovery/net_change_notifier.h"

namespace qv::nearby {

using LanProbe = std::function<boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>>()>;

struct LanWatcherConfig {
  const WaitClock* clock = &system_wait_clock();
  std::chrono::milliseconds base{2'000};  // the first wait, and the short nap of every wait
  std::chrono::milliseconds cap{30'000};
  std::chrono::milliseconds idle{5'000};  // while the best alive wire is a LAN one
  std::weak_ptr<ControlMirror> mirror;
  sessions::SharedWake stop;  // required
  sessions::SharedWake wake;  // required
  std::shared_ptr<std::atomic<std::uint64_t>> attempts = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Run before each wait while some wire is alive, when the best wire is a
  // LAN one or `always_pre_step` is set. May be empty.
  std::function<boost::asio::awaitable<void>()> pre_step;
  bool always_pre_step = false;
  std::function<void()> freshness_check;  // may be empty
  LanProbe probe;                         // required
  std::function<void()> upgrade_hook;     // may be empty
  std::shared_ptr<lan::NetChangeNotifier> net_changes;  // may be null: no probe on a network change
};

// The watcher's bounds from the session's timeouts.
void apply_watcher_bounds(LanWatcherConfig& cfg, const sessions::SessionTimeouts& t);

boost::asio::awaitable<void> run_lan_watcher(LanWatcherConfig cfg);

inline constexpr std::string_view kSupersededByLan = "superseded by a real LAN";

}  // namespace qv::nearby
