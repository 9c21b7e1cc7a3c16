/*
 * Refreshes the peer radio hints in a loop that runs for as long as the core does. The open hook
 * subscribes to both ports and spawns peer_link_refresher, which wraps one refresh as a pass and
 * hands it to refresh_on_port_changes. That loop knows nothing of the core: it ends when a pass
 * answers false or a wait reports anything but Changed.
 */
#include "core/session/peer_links/peer_link_refresher.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/platform/net_cost/net_cost.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/session_hooks.h"

namespace qv::session {

// The callables are taken by value so that they live in the coroutine's frame: the pass is itself
// a lambda coroutine and reads its captures after the call has returned.
boost::asio::awaitable<void> refresh_on_port_changes(PeerLinkPass pass, PortChangeWait first, PortChangeWait second) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (co_await pass()) {
    auto first_wait = first();
    auto second_wait = second();
    // The first wait to finish cancels the other, so both are made anew in each round.
    auto woke = co_await (std::move(first_wait) || std::move(second_wait));
    const platform::WatchWake wake = std::visit([](platform::WatchWake w) { return w; }, woke);
    if (wake != platform::WatchWake::Changed) co_return;
  }
}

void unified_peer_link(CoreSession& core) {
  if (auto routing = nearby::session_nearby_routing_if_made(core)) routing->registry().refresh_peer_flags();
}

boost::asio::awaitable<void> peer_link_refresher(std::weak_ptr<CoreSession> core, PortChangeWait first,
                                                 PortChangeWait second) {
  PeerLinkPass pass = [core]() -> boost::asio::awaitable<bool> {
    auto c = core.lock();
    if (!c || c->stopping()) co_return false;
    auto runtime = c->runtime();
    if (!runtime) co_return false;
    std::weak_ptr<CoreSession> weak = c;
    // Lets go of the core before suspending, so a queued callback does not keep it alive; the
    // callback locks the weak handle again and does nothing if the core is gone.
    c.reset();
    std::move_only_function<void()> refresh = [weak] {
      if (auto held = weak.lock()) unified_peer_link(*held);
    };
    co_await runtime->run_client_callback(std::move(refresh));
    co_return true;
  };
  co_await refresh_on_port_changes(std::move(pass), std::move(first), std::move(second));
}

void join_peer_link_session_hooks(SessionHooks& hooks) {
  hooks.join({HookPoint::Open, 20, "peer link refresher", [](CoreSession& core) -> Status {
                // Shared pointers, because PortChangeWait is a std::function and needs a copyable
                // callable. The same subscriber serves every round.
                auto wifi = std::make_shared<platform::WatchSubscriber<std::uint64_t>>(
                    platform::peer_wifi_registry().subscribe_changes());
                auto cost = std::make_shared<platform::WatchSubscriber<platform::NetCostClass>>(
                    platform::subscribe_network_cost());
                // The task gets only a weak handle, so the tracked task does not own the core.
                core.runtime()->spawn_tracked(
                    core.tasks(), peer_link_refresher(core.weak_from_this(), port_change_wait(std::move(wifi)),
                                                      port_change_wait(std::move(cost))));
                return {};
              }});
}

}  // namespace qv::session
