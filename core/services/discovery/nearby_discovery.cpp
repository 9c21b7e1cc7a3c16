#include "core/services/discovery/nearby_discovery.h"

#include "core/obs/log.h"
#include "core/services/discovery/discovery_names.h"

namespace qv::discovery {

namespace {
// Set on a receive loop's thread: a stop reached from its own listener call
// (the last owner dropped there) must not wait for itself.
thread_local bool on_nearby_scan_thread = false;
}  // namespace

NearbyDiscovery::NearbyDiscovery(std::string own_fingerprint, TransportFactory factory, std::uint16_t control_port,
                                 const lan::DiscoveryPacing& pacing, std::uint64_t stale_window_ms)
    : own_fingerprint_(std::move(own_fingerprint)),
      factory_(std::move(factory)),
      control_port_(control_port),
      pacing_(pacing),
      stale_window_ms_(stale_window_ms) {}

NearbyDiscovery::~NearbyDiscovery() { stop_scan(); }

void NearbyDiscovery::set_listener(std::shared_ptr<NearbyDiscoveryListener> listener) {
  listener_.with([&](auto& slot) { slot = std::move(listener); });
}

bool NearbyDiscovery::live() const {
  return shutdown_.with([](const auto& flag) { return flag && !flag->load(); });
}

Status NearbyDiscovery::start() {
  if (running_.load()) {
    if (live()) return {};
    stop_scan();
  }
  auto socket = factory_();
  if (!socket) return std::unexpected(socket.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto listener = listener_.with([](auto& l) { return l; });
  transport_.with([&](auto& t) { t = *socket; });
  NearbyScanConfig config;
  config.socket = *socket;
  config.listener = std::move(listener);
  config.stop = stop;
  config.own_fingerprint = own_fingerprint_;
  config.stale_window_ms = stale_window_ms_;
  config.start_counter = start_counter_;
  config.control_port = control_port_;
  config.pacing = &pacing_;
  auto thread = PlainThread::try_start("qv-nearby-scan", [config = std::move(config)] {
    on_nearby_scan_thread = true;
    recv_nearby_advert(config);
  });
  if (!thread) {
    transport_.with([](auto& t) { t.reset(); });
    return std::unexpected(NearbyScanError::of(NearbyScanError::Kind::Transport,
                                               "nearby discovery runtime: " + thread.error().text)
                               .to_qv_error());
  }
  shutdown_.with([&](auto& f) { f = stop; });
  PlainThread previous = task_.with([&](auto& t) { return std::exchange(t, std::move(*thread)); });
  if (previous.joinable()) previous.detach();  // its stop flag is raised; it ends within one receive
  running_ = true;
  return {};
}

void NearbyDiscovery::stop_scan() {
  if (auto flag = shutdown_.with([](auto& f) { return std::exchange(f, nullptr); })) flag->store(true);
  PlainThread t = task_.with([](auto& slot) { return std::exchange(slot, PlainThread{}); });
  if (t.joinable()) {
    if (on_nearby_scan_thread) {
      t.detach();
    } else {
      t.join();
    }
  }
  transport_.with([](auto& s) { s.reset(); });
}

void NearbyDiscovery::stop() {
  running_ = false;
  stop_scan();
}

void NearbyDiscovery::renew_scan_socket() {
  auto socket = transport_.with([](auto& t) { return t; });
  if (!socket) return;
  auto r = socket->restart();
  if (r.outcome == lan::RestartOutcome::Recreated) {
    log::info(kNearbyLogTarget, "local network changed — scan socket re-created");
  } else {
    log::warn(kNearbyLogTarget, "local network changed — scan socket not re-created",
              {{"err", r.error ? r.error->text : std::string()}});
  }
}

}  // namespace qv::discovery
