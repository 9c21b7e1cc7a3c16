// What using the network under the device costs right now, as the platform's
// `NetCostProvider` tells it, and a process-wide watch of that answer.
//
// Server work that should wait out a moment without a route awaits
// wait_network_cost_settled; the online gates refuse only at Offline, so
// Unknown never blocks anything.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/platform/watch.h"

namespace qv::platform {

enum class NetCostClass : std::uint8_t {
  Metered = 0,    // usable, and the system marks it expensive
  Unmetered = 1,  // usable and not expensive
  Unknown = 2,
  Offline = 3,    // no route to the internet
};

// The provider's answer meaning "cannot tell"; read as Unknown.
inline constexpr std::uint8_t kNetCostCannotTell = 255;

// Implemented by the platform shell, fed from the system's network path monitor.
class NetCostProvider {
 public:
  virtual ~NetCostProvider() = default;
  // The class byte (0..3, or 255). Must not block; called on any thread,
  // outside every core lock.
  virtual std::uint8_t current_cost() = 0;
};

// Fills the process-wide slot (the shell does so for every core it creates).
// A later call replaces the provider; nullptr empties the slot.
void register_net_cost_provider(std::shared_ptr<NetCostProvider> provider);

// Asks the provider (none: Unknown; 255 or any byte above 3: Unknown), publishes
// the answer to the cost watch, waking its watchers when it changed, and
// returns it. Any thread; never waits on the network.
NetCostClass current_network_cost();

// A watcher of the cost watch that has seen its current version. The watch
// starts at Unknown and changes only through current_network_cost.
WatchSubscriber<NetCostClass> subscribe_network_cost();

// Completes once the class is not Offline: at once when it already is not,
// else at the first published change away from Offline. Also completes when
// the caller is cancelled (its next suspension then sees the cancellation).
boost::asio::awaitable<void> wait_network_cost_settled();

}  // namespace qv::platform
