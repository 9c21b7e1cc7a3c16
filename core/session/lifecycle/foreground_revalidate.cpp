/*
 * Turns each lifecycle or network edge into an ordered series of calls on a ForegroundHost. The
 * lifecycle table is told first, because its answer decides whether the debounce applies. A
 * foreground pass that gets through ends in the signalling kick, which either runs the installed
 * hook or leaves a flag for replay_deferred_ws_kick to consume.
 */
#include "core/session/lifecycle/foreground_revalidate.h"

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/session/log_targets.h"

namespace qv::session {

ForegroundRevalidator::ForegroundRevalidator(const Clock& clock, sm::AppLifecycleTable& table,
                                             discovery::DiscoveryTimings timings)
    : clock_(clock), table_(table), timings_(timings) {}

void ForegroundRevalidator::revalidate(ForegroundHost& host, bool is_foreground) {
  const std::uint64_t edge = sm::next_app_lifecycle_edge();
  const std::uint64_t now = clock_.mono_ms();
  if (!is_foreground) {
    table_.edge(sm::AppLifecycleState::Background, edge, static_cast<std::int64_t>(now));
    return;
  }
  const bool real_edge = table_.edge(sm::AppLifecycleState::Foreground, edge, static_cast<std::int64_t>(now));

  // Stands ahead of the debounce, so repeated foreground calls still re-arm every peer.
  for (const auto& peer : host.auto_reconnect_peers()) host.arm_auto_reconnect(peer);

  const auto debounce = static_cast<std::uint64_t>(timings_.foreground_debounce.count());
  // Whole seconds, as a burst of foreground calls from the shell arrives
  // within one; a real background → foreground edge always goes through.
  const bool proceed = last_foreground_kick_.with([&](std::optional<std::uint64_t>& last) {
    // With a 5,000 ms window, 4,999 ms counts as 4 whole seconds and is skipped, while 5,000 ms
    // goes through. A skipped call leaves the stored time alone, so a steady burst cannot keep
    // pushing the window forward.
    if (!real_edge && last && (now - *last) / 1000 < debounce / 1000) return false;
    last = now;
    return true;
  });
  if (!proceed) return;

  auto receivers = host.receivers();
  if (receivers.empty()) {
    log::debug(kSessionsLogTarget, "foreground probe: no receiver running — nothing re-validated");
  } else {
    host.spawn_probe(std::move(receivers));
  }
  host.reset_http_clients();
  host.retention_sweep();
  if (host.presence_on()) kick_signal_ws();
}

void ForegroundRevalidator::set_ws_kick_hook(WsKickHook hook) {
  ws_kick_hook_.with([&](WsKickHook& h) { h = std::move(hook); });
}

void ForegroundRevalidator::kick_signal_ws() {
  // The hook is copied out so that it runs after the lock is released; it may then install another
  // hook without blocking on itself.
  WsKickHook hook = ws_kick_hook_.with([](const WsKickHook& h) { return h; });
  if (!hook) {
    // A flag, not a count: several deferred kicks collapse into one replay.
    ws_kick_deferred_.store(true);
    log::debug(kPresenceLogTarget, "WS kick deferred — no signal server configured yet (replayed on set_server_url)");
    return;
  }
  hook();
}

bool ForegroundRevalidator::replay_deferred_ws_kick(bool presence_on) {
  // The exchange comes first, so the flag is cleared even when presence is off. A kick left over
  // from then cannot fire later.
  if (!ws_kick_deferred_.exchange(false) || !presence_on) return false;
  log::debug(kPresenceLogTarget, "replaying the deferred WS kick (server now configured)");
  // This goes through the hook, which must be installed by now, or the flag is simply set again.
  kick_signal_ws();
  return true;
}

void ForegroundRevalidator::on_net_change(ForegroundHost& host, std::uint8_t cost_class) {
  constexpr std::string_view kCause = "net-cost-changed";
  if (const std::size_t links = host.invalidate_proven_ble_links(kCause); links > 0) {
    log::debug("qv::wire::ble",
               "the network under this device moved — every proven BLE link now needs a fresh dial before a send "
               "rides it",
               {{"links", links}, {"cause", kCause}});
  }
  const auto receivers = host.receivers();
  std::string ports;
  for (auto p : host.control_ports()) ports += (ports.empty() ? "" : ",") + std::to_string(p);
  log::debug(kSessionsLogTarget, "net change: control listener not re-validated on this edge",
             {{"cost", static_cast<unsigned>(cost_class)}, {"receivers", receivers.size()}, {"control_ports", ports}});
}

ForegroundRevalidator& foreground_revalidator() {
  static ForegroundRevalidator r(system_clock(), sm::app_lifecycle_table());
  return r;
}

}  // namespace qv::session
