/*
 * Waits for change notices from the peer Wi-Fi registry and refreshes the lane states after each
 * one, in a task that the session's open hook spawns. The task keeps references to the registry
 * and the radio table across its waits, so both must outlive it.
 */
#include "core/services/peer_wifi/service/capability_watch.h"

#include "core/domain/sm/radio_avail_table.h"
#include "core/platform/peer_wifi/peer_wifi_lanes.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/session/core_session.h"
#include "core/session/session_hooks.h"

namespace qv::peer_wifi {

boost::asio::awaitable<void> reread_lanes_on_grant_changes(platform::PeerWifiRegistry& registry,
                                                           sm::RadioAvailTable& radios) {
  auto changes = registry.subscribe_changes();
  // Any wake other than Changed ends the loop, and the task with it.
  while (co_await changes.changed() == platform::WatchWake::Changed) {
    run_blocking([&] { platform::peer_wifi_lane_states(registry, radios); });
  }
}

void join_peer_wifi_session_hooks(session::SessionHooks& hooks) {
  hooks.join({session::HookPoint::Open, 20, "peer wi-fi capability watch", [](session::CoreSession& core) -> Status {
                // Tracked in the core's tasks, which ties the endless loop to the session.
                core.runtime()->spawn_tracked(core.tasks(),
                                              reread_lanes_on_grant_changes(platform::peer_wifi_registry(),
                                                                            sm::radio_avail_table()));
                return {};
              }});
}

}  // namespace qv::peer_wifi
