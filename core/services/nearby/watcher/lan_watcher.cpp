/*
 * Runs a loop that reads the best alive wire, waits in two parts, reads the wire again, probes and
 * then admits. The mirror is locked afresh after each wait and probe and released before the next,
 * so a waiting watcher does not keep a finished session's mirror alive. The back-off carries over
 * from turn to turn: a failed probe doubles it, and a network change, a live LAN wire or an
 * admitted line sets it back to the base.
 */
#include "core/services/nearby/watcher/lan_watcher.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/obs/log.h"

namespace qv::nearby {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWatchTarget = "qv::svc::control";

std::uint64_t ms_of(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

}  // namespace

void apply_watcher_bounds(LanWatcherConfig& cfg, const sessions::SessionTimeouts& t) {
  cfg.base = t.lan_watch_base;
  cfg.cap = t.lan_watch_cap;
  cfg.idle = t.lan_watch_idle;
}

asio::awaitable<void> run_lan_watcher(LanWatcherConfig cfg) {
  using namespace asio::experimental::awaitable_operators;
  const WaitClock& clock = *cfg.clock;
  auto stop = cfg.stop->waiter();  // remembers a stop that lands while the watcher probes
  // Taken once, so a change that lands while a probe runs (a link's carrier
  // coming up just after the link itself) ends the next wait at once.
  auto net_changed = std::make_shared<sessions::NegotiationWake>();
  auto net = net_changed->waiter();
  std::shared_ptr<void> net_subscription;
  // The callback owns the wake through its own shared pointer, so it does not depend on the
  // coroutine's frame still being there.
  if (cfg.net_changes) net_subscription = cfg.net_changes->subscribe([net_changed](std::uint64_t) { net_changed->notify(); });
  std::chrono::milliseconds backoff = cfg.base;
  for (;;) {
    if (stop.notified()) co_return;
    std::optional<WireKind> best;
    {
      auto mirror = cfg.mirror.lock();
      if (!mirror) co_return;
      best = mirror->best_alive_kind();
    }
    const std::chrono::milliseconds interval = best == WireKind::Lan ? cfg.idle : backoff;
    if (best && cfg.pre_step && (best == WireKind::Lan || cfg.always_pre_step)) co_await cfg.pre_step();

    // A death during the short nap still cuts the long part of the wait short.
    auto wake = cfg.wake->waiter();
    const std::uint64_t start = clock.mono_ms();
    const std::uint64_t nap_end = start + ms_of(std::min(interval, cfg.base));
    // Deaths are left out of this first part, so a wire that keeps dying cannot cause probes
    // closer together than the nap. Both parts count from `start`: with a base of 2 s and a
    // back-off of 8 s, the nap ends at 2 s and the long part at 8 s, not 10 s.
    auto napped = co_await (stop.woken() || net.woken() || clock.sleep_until(nap_end));
    if (napped.index() == 0) co_return;
    bool network_changed = napped.index() == 1;
    if (!network_changed && interval > cfg.base) {
      auto waited = co_await (stop.woken() || wake.woken() || net.woken() || clock.sleep_until(start + ms_of(interval)));
      if (waited.index() == 0) co_return;
      network_changed = waited.index() == 2;
    }
    if (network_changed) backoff = cfg.base;

    {
      auto mirror = cfg.mirror.lock();
      if (!mirror) co_return;
      if (mirror->best_alive_kind() == WireKind::Lan) {
        backoff = cfg.base;
        continue;
      }
    }
    if (cfg.freshness_check) cfg.freshness_check();
    cfg.attempts->fetch_add(1);
    auto probed = co_await cfg.probe();
    auto mirror = cfg.mirror.lock();
    if (!mirror) co_return;
    if (!probed) {
      // From a base of 2 s and a cap of 30 s the waits run 2, 4, 8, 16, 30, 30 s.
      backoff = std::min(backoff * 2, cfg.cap);
      continue;
    }
    if (!mirror->admit(WireKind::Lan, std::move(*probed))) {
      log::debug(kWatchTarget, "lan watcher stops: the mirror holds four wires");
      co_return;
    }
    const auto wires = mirror->wires();
    // Direct Wi-Fi is retired only after the LAN line has been admitted, so the session is not
    // left without a wire in between.
    for (std::size_t i = 0; i < wires.size(); ++i) {
      if (wires[i].kind != WireKind::PeerWifi || !wires[i].alive) continue;
      mirror->mark_dead(i, std::string(kSupersededByLan));
      co_await wires[i].transport->flush();
    }
    mirror->change_notifier().notify();
    log::info(kWatchTarget, "lan watcher admitted a LAN control line into the session mirror",
              {{"attempts", cfg.attempts->load()}});
    if (cfg.upgrade_hook) cfg.upgrade_hook();
    backoff = cfg.base;
  }
}

}  // namespace qv::nearby
