// The task that keeps the unified rows' peer radio hints current: one pass
// over the rows, then a wait until either of two platform ports reports a
// change. Changes that arrive while a pass runs cause one further pass.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/platform/watch.h"

namespace qv::session {

class CoreSession;
class SessionHooks;

// Waits for one port's next change: Changed, or Closed when the port is
// gone. Every change published before the wait ends counts as seen, so a
// burst during a pass wakes the refresher once.
using PortChangeWait = std::function<boost::asio::awaitable<platform::WatchWake>()>;

template <class T>
PortChangeWait port_change_wait(std::shared_ptr<platform::WatchSubscriber<T>> sub) {
  return [sub] { return sub->changed(); };
}
// One pass; false when there is nothing left to refresh for (the core is gone).
using PeerLinkPass = std::function<boost::asio::awaitable<bool>()>;

// Pass, wait for either port, pass again, until a pass answers false or a
// port closes (or the wait is cancelled).
boost::asio::awaitable<void> refresh_on_port_changes(PeerLinkPass pass, PortChangeWait first, PortChangeWait second);

// Recomputes every unified row's peer radio hint; changed rows reach the
// shell as updates. Nothing without the nearby routing.
void unified_peer_link(CoreSession& core);

// The refresher over a weak core: each pass runs unified_peer_link as a
// client callback on the core's runtime (a throwing pass is logged "a client
// callback panicked" and the task goes on); between passes only the weak
// handle is held.
boost::asio::awaitable<void> peer_link_refresher(std::weak_ptr<CoreSession> core, PortChangeWait first,
                                                 PortChangeWait second);

// Starts the refresher at the core's open, woken by the peer Wi-Fi port's
// changes and by the network cost.
void join_peer_link_session_hooks(SessionHooks& hooks);

}  // namespace qv::session
