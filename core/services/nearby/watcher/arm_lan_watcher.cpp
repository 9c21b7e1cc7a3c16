#include "core/services/nearby/watcher/arm_lan_watcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/obs/log.h"

namespace qv::nearby {

namespace detail_arm_lan_watcher {

using SealFn = std::function<std::shared_ptr<ports::ControlTransport>(std::shared_ptr<ports::ControlTransport>)>;

boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> sealed_probe(std::shared_ptr<LanWatchTick> tick,
                                                                                       SealFn seal) {
  auto line = co_await lan_watch_tick(*tick);
  if (!line || !seal) co_return line;
  auto sealed = seal(std::move(*line));
  if (!sealed) co_return fail(ErrorKind::Transport, "the lan probe line could not be sealed for the session");
  co_return sealed;
}

}  // namespace detail_arm_lan_watcher

ArmedLanWatcher arm_lan_upgrade_watcher(const boost::asio::any_io_executor& ex, LanWatcherArming arming) {
  ArmedLanWatcher armed{std::make_shared<sessions::NegotiationWake>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                        arming.tick.confirmed};
  LanWatcherConfig cfg;
  cfg.clock = arming.clock;
  apply_watcher_bounds(cfg, arming.timeouts);
  cfg.mirror = arming.mirror;
  cfg.stop = armed.stop;
  cfg.wake = std::make_shared<sessions::NegotiationWake>();
  if (arming.mirror) arming.mirror->set_death_wake(cfg.wake);
  cfg.attempts = armed.attempts;
  cfg.pre_step = std::move(arming.pre_step);
  if (arming.freshness) {
    cfg.freshness_check = [f = arming.freshness, clock = arming.clock,
                           ttl = static_cast<std::uint64_t>(arming.timeouts.candidate_freshness.count())] {
      f->check(clock->mono_ms(), ttl);
    };
  }
  cfg.probe = [tick = std::make_shared<LanWatchTick>(std::move(arming.tick)), seal = std::move(arming.seal_line)] {
    return detail_arm_lan_watcher::sealed_probe(tick, seal);
  };
  cfg.upgrade_hook = std::move(arming.upgrade_hook);
  cfg.net_changes = std::move(arming.net_changes);
  log::info("qv::svc::control", "lan upgrade watcher armed",
            {{"base_ms", cfg.base.count()}, {"cap_ms", cfg.cap.count()}, {"idle_ms", cfg.idle.count()}});
  boost::asio::co_spawn(ex, run_lan_watcher(std::move(cfg)), boost::asio::detached);
  return armed;
}

}  // namespace qv::nearby
