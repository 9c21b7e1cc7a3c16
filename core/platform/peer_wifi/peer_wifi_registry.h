// The two process-wide registries of direct Wi-Fi: the peer Wi-Fi registry
// (the platform adapter, the front end's link listener, the change signal and
// the per-process link state) and the AWDL registry (the AWDL adapter).
//
// Both start empty at first use and live for the process; the shell fills the
// adapters when it wires a core, the front end installs the listener.
// Installing again replaces the earlier value.
//
//   auto sub = lock_peer_wifi_registry([](PeerWifiRegistryState& r) { return r.changes.subscribe(); });
//   co_await sub.changed();   // woken by the next grant change
//
// Thread-safe. A function given to a lock_* call runs under the registry
// mutex: it must not call an adapter or a listener, log, or take the
// `peer_wifi_link` table lock (copy the reference out and call after). An
// exception escaping it is fatal with the registry's lock name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/domain/named_mutex.h"
#include "core/platform/peer_wifi/peer_wifi_names.h"
#include "core/platform/peer_wifi/peer_wifi_platform.h"
#include "core/platform/watch.h"

namespace qv::platform {

class AwdlBridge;

// Wakes every task waiting for a grant or capability change. Each wake
// advances the value by one, so a waiter that subscribed before a wake always
// sees it. Lives inside the registry and is woken under its lock.
class PeerWifiChangeSignal {
 public:
  void wake_all() { watch_.publish(watch_.get() + 1); }
  // A subscriber that has seen every wake so far.
  WatchSubscriber<std::uint64_t> subscribe() const { return watch_.subscribe(); }
  // How many wakes there have been.
  std::uint64_t wakes() const { return watch_.get(); }

 private:
  Watch<std::uint64_t> watch_{0};
};

// One consent question waiting for the user's answer. The answer slot is
// owned by the peer Wi-Fi service (a one-shot it alone can read); the registry
// only keeps it so that the command can find it by session.
class ConsentAnswerSlot {
 public:
  virtual ~ConsentAnswerSlot() = default;
  // Hands the answer to the waiting question; false when nobody waits any more.
  virtual bool answer(bool accept) = 0;
  // The question stopped waiting (answered, timed out or dropped).
  virtual bool abandoned() const = 0;
};
struct PendingConsent {
  std::string peer_device_id;
  std::uint64_t number = 0;
  std::shared_ptr<ConsentAnswerSlot> slot;
};

struct PeerWifiRegistryState {
  std::shared_ptr<PeerWifiPlatform> adapter;
  std::shared_ptr<PeerWifiLinkListener> listener;
  std::shared_ptr<PeerWifiConsentListener> consent_listener;
  PeerWifiChangeSignal changes;
  // The number of the last formation request; the next request takes this + 1.
  std::uint64_t last_link_number = 0;
  // Consent questions by session id text; the number of the last one asked.
  std::map<std::string, PendingConsent> pending_consents;
  std::uint64_t last_consent_number = 0;
  // The formation whose group the adapter last hosted or joined: leave_group
  // names no group, so only that formation may call it.
  std::uint64_t last_group_link = 0;
  // A join-AP state stored in place of the adapter's answer, when present.
  std::optional<PlatformLaneState> join_lane_cache;
};

class PeerWifiRegistry {
 public:
  PeerWifiRegistry() = default;
  PeerWifiRegistry(const PeerWifiRegistry&) = delete;
  PeerWifiRegistry& operator=(const PeerWifiRegistry&) = delete;

  // Runs fn(PeerWifiRegistryState&) under the registry lock. Blocks.
  template <class F>
  decltype(auto) with(F&& fn) {
    return state_.with(std::forward<F>(fn));
  }
  // Runs fn(const PeerWifiRegistryState&) only when the lock is free now
  // (nullopt, or false for a void fn, otherwise). For readers that must never
  // wait, such as the journal's state provider.
  template <class F>
  auto try_with(F&& fn) const {
    return state_.try_with(std::forward<F>(fn));
  }

  void set_adapter(std::shared_ptr<PeerWifiPlatform> adapter);
  std::shared_ptr<PeerWifiPlatform> adapter();
  void set_listener(std::shared_ptr<PeerWifiLinkListener> listener);
  std::shared_ptr<PeerWifiLinkListener> listener();
  std::shared_ptr<PeerWifiConsentListener> consent_listener();
  // Replaces both listeners; when an adapter is registered, hands it `sink`
  // (called after the lock is released).
  void install_listeners(std::shared_ptr<PeerWifiLinkListener> link, std::shared_ptr<PeerWifiConsentListener> consent,
                         std::shared_ptr<PeerWifiAdapterSink> sink);
  // The next formation number; the first of a registry is 1.
  std::uint64_t next_link_number();
  // A subscriber woken by the next grant change (not by earlier ones).
  WatchSubscriber<std::uint64_t> subscribe_changes();

 private:
  NamedMutex<PeerWifiRegistryState> state_{kPeerWifiRegistryLock};
};

class AwdlRegistry {
 public:
  AwdlRegistry() = default;
  AwdlRegistry(const AwdlRegistry&) = delete;
  AwdlRegistry& operator=(const AwdlRegistry&) = delete;

  template <class F>
  decltype(auto) with(F&& fn) {
    return adapter_.with(std::forward<F>(fn));
  }

  void set_adapter(std::shared_ptr<AwdlPlatform> adapter);
  std::shared_ptr<AwdlPlatform> adapter();
  // The core session's byte bridge (core/platform/awdl/awdl_bridge.h);
  // replacing it releases the previous one after the lock is dropped.
  void set_bridge(std::shared_ptr<AwdlBridge> bridge);
  std::shared_ptr<AwdlBridge> bridge();

 private:
  NamedMutex<std::shared_ptr<AwdlPlatform>> adapter_{kAwdlRegistryLock};
  NamedMutex<std::shared_ptr<AwdlBridge>> bridge_{kAwdlRegistryLock};
};

// The process-wide registries, created empty on first use.
PeerWifiRegistry& peer_wifi_registry();
AwdlRegistry& awdl_registry();

// Runs fn(PeerWifiRegistryState&) under "peer wifi registry lock".
template <class F>
decltype(auto) lock_peer_wifi_registry(F&& fn) {
  return peer_wifi_registry().with(std::forward<F>(fn));
}
// Runs fn(std::shared_ptr<AwdlPlatform>&) under "awdl registry lock".
template <class F>
decltype(auto) lock_awdl_registry(F&& fn) {
  return awdl_registry().with(std::forward<F>(fn));
}

}  // namespace qv::platform
