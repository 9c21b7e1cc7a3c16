/*
 * Turns the registered provider's byte into a cost class and publishes it to a watch that waiting
 * coroutines follow. Nothing polls the provider: the watch moves only when someone asks for the
 * current cost, and that call wakes the waiters.
 */
#include "core/platform/net_cost/net_cost.h"

#include <utility>

#include "core/platform/net_cost/net_cost_internal.h"

namespace qv::platform {
namespace detail {

NetCostClass net_cost_from_byte(std::uint8_t b) {
  return b <= 3 ? static_cast<NetCostClass>(b) : NetCostClass::Unknown;
}

// Does not publish; watchers learn of the new provider's answer at the next current().
void NetCostState::register_provider(std::shared_ptr<NetCostProvider> provider) {
  // The old provider, if any, is released outside the lock.
  registry_.with([&](std::shared_ptr<NetCostProvider>& slot) { slot.swap(provider); });
}

NetCostClass NetCostState::current() {
  // The copy keeps the provider alive and lets current_cost() run outside the lock, even if it is
  // replaced meanwhile.
  const auto provider = registry_.with([](const std::shared_ptr<NetCostProvider>& slot) { return slot; });
  const NetCostClass cls = provider ? net_cost_from_byte(provider->current_cost()) : NetCostClass::Unknown;
  watch_.publish(cls);
  return cls;
}

boost::asio::awaitable<void> NetCostState::wait_settled() {
  // Subscribing before the first check means a change published between check and wait is not
  // missed.
  auto sub = watch_.subscribe();
  for (;;) {
    if (current() != NetCostClass::Offline) co_return;
    switch (co_await sub.changed()) {
      case WatchWake::Changed:
        break;
      case WatchWake::Closed:
      case WatchWake::Cancelled:
        co_return;
    }
  }
}

NetCostState& process_net_cost() {
  // Never destroyed: waits may still be parked while the process exits.
  static auto* state = new NetCostState();
  return *state;
}

}  // namespace detail

void register_net_cost_provider(std::shared_ptr<NetCostProvider> provider) {
  detail::process_net_cost().register_provider(std::move(provider));
}

NetCostClass current_network_cost() { return detail::process_net_cost().current(); }

WatchSubscriber<NetCostClass> subscribe_network_cost() { return detail::process_net_cost().subscribe(); }

boost::asio::awaitable<void> wait_network_cost_settled() { return detail::process_net_cost().wait_settled(); }

}  // namespace qv::platform
