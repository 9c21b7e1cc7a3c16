// The nearby discovery: one per core session, created on first use, started
// and stopped by the nearby verbs. Each start runs a fresh receive loop on a
// thread of its own ("qv-nearby-scan") over the transport the factory opens;
// between runs only the loop, its stop flag and the transport change.
//
// Thread-safe; each cell has its own lock and no operation holds two at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/services/discovery/nearby_scan.h"

namespace qv::discovery {

class NearbyDiscovery : public std::enable_shared_from_this<NearbyDiscovery> {
 public:
  // Opens the scan transport: the session's discovery socket on the nearby port.
  using TransportFactory = std::function<Result<std::shared_ptr<lan::DiscoverySocket>>()>;

  // `pacing` must outlive the object; a device silent for `stale_window_ms` is lost.
  NearbyDiscovery(std::string own_fingerprint, TransportFactory factory, std::uint16_t control_port,
                  const lan::DiscoveryPacing& pacing = lan::real_discovery_pacing(),
                  std::uint64_t stale_window_ms = kNearbyStaleWindowMs);
  ~NearbyDiscovery();

  void set_listener(std::shared_ptr<NearbyDiscoveryListener> listener);

  // Starts the receive loop unless a live one runs (then success at once).
  // Errors of the transport factory are returned as they are.
  Status start();
  // Stops a running loop: raises its flag, waits for its thread (at most one
  // receive of 100 ms or one pause slice), drops the transport. Harmless when
  // nothing runs. Clears the running flag.
  void stop();
  // Re-creates the open transport after a local network change; logs the outcome.
  void renew_scan_socket();

  bool running() const { return running_.load(); }
  // Raised after every successful explicit start; the loop announces every
  // device again at its next advert.
  void bump_start_counter() { start_counter_->fetch_add(1); }
  std::uint64_t start_counter() const { return start_counter_->load(); }
  std::uint64_t stale_window_ms() const { return stale_window_ms_; }

 private:
  bool live() const;
  void stop_scan();

  const std::string own_fingerprint_;
  const TransportFactory factory_;
  const std::uint16_t control_port_;
  const lan::DiscoveryPacing& pacing_;
  const std::uint64_t stale_window_ms_;
  std::shared_ptr<std::atomic<std::uint64_t>> start_counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  NamedMutex<std::shared_ptr<NearbyDiscoveryListener>> listener_{"nearby listener lock"};
  NamedMutex<std::shared_ptr<std::atomic<bool>>> shutdown_{"shutdown lock"};
  NamedMutex<PlainThread> task_{"task lock"};
  NamedMutex<std::shared_ptr<lan::DiscoverySocket>> transport_{"scan transport lock"};
  std::atomic<bool> running_{false};
};

}  // namespace qv::discovery
