// The cost registry and watch as an object, so tests can use a fresh one; the
// process-wide functions of net_cost.h work on one that lives for the process.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/domain/named_mutex.h"
#include "core/platform/net_cost/net_cost.h"
#include "core/platform/watch.h"

namespace qv::platform::detail {

class NetCostState {
 public:
  void register_provider(std::shared_ptr<NetCostProvider> provider);
  NetCostClass current();
  WatchSubscriber<NetCostClass> subscribe() const { return watch_.subscribe(); }
  boost::asio::awaitable<void> wait_settled();
  Watch<NetCostClass>& watch() { return watch_; }

 private:
  NamedMutex<std::shared_ptr<NetCostProvider>> registry_{"network cost registry lock"};
  Watch<NetCostClass> watch_{NetCostClass::Unknown};
};

// The process-wide state; never destroyed.
NetCostState& process_net_cost();

// A provider's byte as a class: 0..3 as they are, everything else Unknown.
NetCostClass net_cost_from_byte(std::uint8_t b);

}  // namespace qv::platform::detail
