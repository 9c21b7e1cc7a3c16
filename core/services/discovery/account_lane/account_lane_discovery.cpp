#include "core/services/discovery/account_lane/account_lane_discovery.h"

#include "core/wires/lan_discovery/discovery_fault.h"

namespace qv::discovery {
namespace account_lane_detail {
// Set on the loops' threads: a stop reached from a sink call made there (the
// last owner dropped in it) must not wait for its own thread.
thread_local bool on_account_lane_thread = false;

void finish(PlainThread& t) {
  if (!t.joinable()) return;
  if (account_lane_detail::on_account_lane_thread) {
    t.detach();
  } else {
    t.join();
  }
}
}  // namespace account_lane_detail

AccountLaneDiscovery::~AccountLaneDiscovery() { stop(); }

void AccountLaneDiscovery::shut_down(Run& run) {
  if (run.stop) lan::raise_discovery_stop(*run.stop);
  if (run.live) {
    run.live->running = false;
    run.live->replay.with([](AdvertReplaySet& r) { r.clear(); });
  }
  account_lane_detail::finish(run.sender);
  account_lane_detail::finish(run.receiver);
  run = Run{};
}

Status AccountLaneDiscovery::start(AdvertEngineConfig config) {
  stop();
  config.stop = std::make_shared<std::atomic<bool>>(false);
  config.live = std::make_shared<LiveDiscoveryState>();
  Run run{config.stop, config.live, {}, {}};
  auto sender = PlainThread::try_start("qv-acct-advert", [config] {
    account_lane_detail::on_account_lane_thread = true;
    account_advert_send(config);
  });
  if (!sender) {
    shut_down(run);
    return std::unexpected(sender.error());
  }
  run.sender = std::move(*sender);
  auto receiver = PlainThread::try_start("qv-acct-recv", [config] {
    account_lane_detail::on_account_lane_thread = true;
    recv_discovery_advert(config);
  });
  if (!receiver) {
    shut_down(run);
    return std::unexpected(receiver.error());
  }
  run.receiver = std::move(*receiver);
  run_.with([&](Run& slot) { slot = std::move(run); });
  return {};
}

void AccountLaneDiscovery::stop() {
  // Taken out under the lock, shut down outside it: the loops may call a sink
  // that asks running().
  Run old = run_.with([](Run& slot) { return std::exchange(slot, Run{}); });
  shut_down(old);
}

bool AccountLaneDiscovery::running() const {
  return run_.with([](const Run& r) { return r.stop && !r.stop->load(); });
}

}  // namespace qv::discovery
