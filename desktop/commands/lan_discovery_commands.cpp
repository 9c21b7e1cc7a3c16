// start_discovery, stop_discovery and is_discovering: the account lane by
// which the devices of one account find each other on the LAN. The running
// lane lives in the shell state's discovery slot together with its listener;
// emptying the slot stops it.
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/services/discovery/account_lane/account_bridge.h"
#include "core/services/discovery/account_lane/account_lane_discovery.h"
#include "core/session/core_session.h"
#include "core/session/discovery/account_bridge_sink.h"
#include "core/session/discovery/account_lane_start.h"
#include "core/session/friends/session_friend_lan_sightings.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/wires/lan_discovery/discovery_fault.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/lan_discovery_events.h"

namespace qv::desktop {
namespace lan_discovery_commands_detail {

constexpr std::uint64_t kBridgeSweepEveryMs = 30'000;

// What the discovery slot holds while the lane runs; dropping it stops the
// lane first, then the bridge's sweep loop.
struct LanDiscoveryRun {
  std::weak_ptr<session::CoreSession> core;
  std::shared_ptr<discovery::AccountBridgeState> bridge_state;
  std::shared_ptr<discovery::AccountBridgeListener> bridge;
  std::atomic<bool> sweep_stop{false};
  PlainThread sweeper;
  discovery::AccountLaneDiscovery lane;
  // The friend LAN mirror of this run; set when the run ends.
  std::shared_ptr<std::atomic<bool>> friend_mirror_stop;

  ~LanDiscoveryRun() {
    lane.stop();
    sweep_stop = true;
    if (friend_mirror_stop) *friend_mirror_stop = true;
    if (sweeper.joinable()) sweeper.join();
  }
  void start_sweeps() {
    sweeper = PlainThread::start("qv-acct-bridge", [this] {
      while (lan::discovery_pause(kBridgeSweepEveryMs, sweep_stop, lan::real_discovery_pacing()) !=
             lan::PauseEnd::Stopped) {
        (void)bridge->sweep();
      }
    });
  }
};

Answer is_discovering_command(CommandContext& c) {
  return respond_bool(c.shell.state().discovering.with([](bool d) { return d; }));
}

void stop_lan_discovery(CoreState& state, const std::shared_ptr<session::CoreSession>& core) {
  state.discovering.with([](bool& d) { d = false; });
  // Taken out under the lock, dropped outside it: the drop waits for the loops.
  std::shared_ptr<void> run = state.discovery_listener.with([](auto& slot) { return std::exchange(slot, nullptr); });
  run.reset();
  if (!core) return;
  friends::refeed_session_friend_lan_sightings(*core);
  core->discovery_restart().note_stopped();
  if (auto routing = nearby::session_nearby_routing_if_made(*core)) routing->release_nearby_for_discovery();
}

Status start_lan_discovery(const std::shared_ptr<session::CoreSession>& core, const std::shared_ptr<CoreState>& state,
                           const std::shared_ptr<ShellLanDiscoveryListener>& listener) {
  auto run = std::make_shared<LanDiscoveryRun>();
  run->core = core;
  // A second start replaces the first: the old lane is shut down before the
  // new one starts, and the devices it learnt must be heard again in time.
  std::shared_ptr<void> old = state->discovery_listener.with([](auto& slot) { return std::exchange(slot, nullptr); });
  if (auto previous = std::static_pointer_cast<LanDiscoveryRun>(old); previous && previous->core.lock() == core) {
    run->bridge_state = previous->bridge_state;
  }
  old.reset();
  if (!run->bridge_state) run->bridge_state = std::make_shared<discovery::AccountBridgeState>();
  run->bridge_state->start_loss_clocks(core->clock().mono_ms());
  run->bridge = std::make_shared<discovery::AccountBridgeListener>(listener, session::session_bridge_sink(core),
                                                                   run->bridge_state, core->clock());
  auto config = session::account_lane_config(*core, run->bridge);
  if (!config) return fail(config.error());
  run->start_sweeps();
  if (*config) {
    if (auto s = run->lane.start(std::move(**config)); !s) return s;
  }
  run->friend_mirror_stop = friends::start_friend_lan_mirror(*core);
  state->discovery_listener.with([&](auto& slot) { slot = run; });
  state->discovering.with([](bool& d) { d = true; });
  // A sibling that opens a session to this device is listed too.
  core->bridge_inbound().set([bridge = std::weak_ptr<discovery::AccountBridgeListener>(run->bridge)](
                                 const std::string& device_id, const ports::SocketAddr& from) {
    if (auto b = bridge.lock()) b->on_inbound(device_id, {from.ip, from.port, from.ip.find(':') != std::string::npos});
  });
  // After an account change the same listener hears the lane again, under
  // the new identity. Weak handles: the hook lives in the core.
  const std::weak_ptr<session::CoreSession> weak_core = core;
  const std::weak_ptr<CoreState> weak_state = state;
  core->discovery_restart().store(session::DiscoveryVerbs{
      [weak_core, weak_state, listener]() -> Status {
        auto c = weak_core.lock();
        auto st = weak_state.lock();
        if (!c || !st) return {};
        return start_lan_discovery(c, st, listener);
      },
      [weak_core, weak_state] {
        if (auto st = weak_state.lock()) stop_lan_discovery(*st, weak_core.lock());
      },
      [weak_state] {
        auto st = weak_state.lock();
        return st && st->discovering.with([](bool d) { return d; });
      }});
  // The friend-lane scan: friends' nearby adverts are heard while the LAN
  // discovery runs, even when the user started no nearby scan.
  auto routing = nearby::session_nearby_routing(*core);
  Status held = routing ? (*routing)->hold_nearby_for_discovery() : Status(fail(routing.error()));
  if (!held) log::warn("qv::svc::discovery", fmt::format("friend-lane scan not started: {}", held.error().text));
  return {};
}

std::expected<OffloadWork, Rejection> start_discovery_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  if (!identity::keystore_has_account((*core)->keystore())) {
    return std::unexpected(Rejection::of(ErrorKind::NoAccount, "no account"));
  }
  auto state = c.shell.state_handle();
  auto listener = std::make_shared<ShellLanDiscoveryListener>(c.shell.app(), *core, state->peers);
  return OffloadWork([core = std::move(*core), state, listener]() -> Answer {
    if (auto s = start_lan_discovery(core, state, listener); !s) return std::unexpected(Rejection::qv(std::move(s.error())));
    return respond_unit();
  });
}

std::expected<OffloadWork, Rejection> stop_discovery_command(CommandContext& c) {
  auto core = current_core(c.shell);
  std::shared_ptr<session::CoreSession> held = core ? *core : nullptr;
  return OffloadWork([state = c.shell.state_handle(), held]() -> Answer {
    stop_lan_discovery(*state, held);
    return respond_unit();
  });
}

}  // namespace lan_discovery_commands_detail

void install_lan_discovery_commands(CommandTable& t) {
  using namespace lan_discovery_commands_detail;
  t.sync(CommandId::is_discovering, is_discovering_command);
  t.async(CommandId::start_discovery, start_discovery_command);
  t.async(CommandId::stop_discovery, stop_discovery_command);
}

}  // namespace qv::desktop
