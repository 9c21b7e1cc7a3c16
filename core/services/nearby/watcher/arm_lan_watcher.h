// Arming a session's LAN watcher: the watcher task with the session's bounds,
// its weak mirror, the probe over the session's candidates, and the mirror's
// wire deaths as its wake notifier.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/services/nearby/watcher/lan_watch_tick.h"
#include "core/services/nearby/watcher/lan_watcher.h"

namespace qv::nearby {

struct LanWatcherArming {
  std::shared_ptr<ControlMirror> mirror;
  LanWatchTick tick;  // the peer, the session, the candidates and the probe
  std::shared_ptr<CandidateFreshness> freshness;  // may be null
  const WaitClock* clock = &system_wait_clock();
  sessions::SessionTimeouts timeouts;
  std::function<boost::asio::awaitable<void>()> pre_step;  // may be empty
  std::function<void()> upgrade_hook;                      // may be empty
  std::shared_ptr<lan::NetChangeNotifier> net_changes;     // may be null
  // Puts each line the probe finds under the session's control seal before
  // the mirror takes it (a line it cannot seal counts as a failed probe);
  // empty for a session whose control is not sealed.
  std::function<std::shared_ptr<ports::ControlTransport>(std::shared_ptr<ports::ControlTransport>)> seal_line;
};

// What the session keeps of its watcher: notify `stop` to end it.
struct ArmedLanWatcher {
  sessions::SharedWake stop;
  std::shared_ptr<std::atomic<std::uint64_t>> attempts;
  std::shared_ptr<ConfirmedDataAddr> confirmed;
};

// Logs "lan upgrade watcher armed" and spawns the watcher on `ex`.
ArmedLanWatcher arm_lan_upgrade_watcher(const boost::asio::any_io_executor& ex, LanWatcherArming arming);

}  // namespace qv::nearby
