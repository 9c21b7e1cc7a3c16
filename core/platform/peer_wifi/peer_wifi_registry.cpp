/*
 * Swaps and reads the shared references held by the two process-wide registries. Setters exchange
 * a shared_ptr under the registry's mutex and let the previous one go once the mutex is free,
 * while getters return a copy that keeps the object alive even if it is replaced a moment later.
 * Callers can therefore call an adapter or listener through their own copy, with no registry lock
 * held.
 */
#include "core/platform/peer_wifi/peer_wifi_registry.h"

#include "core/platform/awdl/awdl_bridge.h"

namespace qv::platform {

void PeerWifiRegistry::set_adapter(std::shared_ptr<PeerWifiPlatform> adapter) {
  std::shared_ptr<PeerWifiPlatform> old;
  with([&](PeerWifiRegistryState& r) { old = std::exchange(r.adapter, std::move(adapter)); });
  // `old` is released here, outside the lock: its destructor may do anything.
}

std::shared_ptr<PeerWifiPlatform> PeerWifiRegistry::adapter() {
  return with([](const PeerWifiRegistryState& r) { return r.adapter; });
}

void PeerWifiRegistry::set_listener(std::shared_ptr<PeerWifiLinkListener> listener) {
  // Declared outside the lambda so that the replaced listener is released after the lock, as in
  // set_adapter.
  std::shared_ptr<PeerWifiLinkListener> old;
  with([&](PeerWifiRegistryState& r) { old = std::exchange(r.listener, std::move(listener)); });
}

std::shared_ptr<PeerWifiLinkListener> PeerWifiRegistry::listener() {
  return with([](const PeerWifiRegistryState& r) { return r.listener; });
}

std::shared_ptr<PeerWifiConsentListener> PeerWifiRegistry::consent_listener() {
  return with([](const PeerWifiRegistryState& r) { return r.consent_listener; });
}

void PeerWifiRegistry::install_listeners(std::shared_ptr<PeerWifiLinkListener> link,
                                         std::shared_ptr<PeerWifiConsentListener> consent,
                                         std::shared_ptr<PeerWifiAdapterSink> sink) {
  std::shared_ptr<PeerWifiLinkListener> old_link;
  std::shared_ptr<PeerWifiConsentListener> old_consent;
  // Both listeners change under one lock, so a locked read sees either both old or both new. The
  // adapter is copied out in the same step because set_link_sink may block and must run unlocked.
  auto adapter = with([&](PeerWifiRegistryState& r) {
    old_link = std::exchange(r.listener, std::move(link));
    old_consent = std::exchange(r.consent_listener, std::move(consent));
    return r.adapter;
  });
  // A null sink leaves the adapter with the one it already has.
  if (adapter && sink) adapter->set_link_sink(std::move(sink));
}

std::uint64_t PeerWifiRegistry::next_link_number() {
  // Pre-increment from 0: the first call returns 1, the second 2. The lock keeps concurrent
  // callers from sharing a number.
  return with([](PeerWifiRegistryState& r) { return ++r.last_link_number; });
}

WatchSubscriber<std::uint64_t> PeerWifiRegistry::subscribe_changes() {
  return with([](PeerWifiRegistryState& r) { return r.changes.subscribe(); });
}

void AwdlRegistry::set_adapter(std::shared_ptr<AwdlPlatform> adapter) {
  std::shared_ptr<AwdlPlatform> old;
  with([&](std::shared_ptr<AwdlPlatform>& slot) { old = std::exchange(slot, std::move(adapter)); });
}

void AwdlRegistry::set_bridge(std::shared_ptr<AwdlBridge> bridge) {
  // bridge_ has a mutex of its own, so replacing adapter and bridge takes two separate steps.
  std::shared_ptr<AwdlBridge> old = bridge_.with([&](std::shared_ptr<AwdlBridge>& slot) { return std::exchange(slot, std::move(bridge)); });
}

std::shared_ptr<AwdlBridge> AwdlRegistry::bridge() {
  return bridge_.with([](const std::shared_ptr<AwdlBridge>& slot) { return slot; });
}

std::shared_ptr<AwdlPlatform> AwdlRegistry::adapter() {
  return with([](const std::shared_ptr<AwdlPlatform>& slot) { return slot; });
}

PeerWifiRegistry& peer_wifi_registry() {
  static PeerWifiRegistry* r = new PeerWifiRegistry();  // never destroyed: adapter threads may report during exit
  return *r;
}

AwdlRegistry& awdl_registry() {
  // Also never destroyed, so the reference stays valid during exit.
  static AwdlRegistry* r = new AwdlRegistry();
  return *r;
}

}  // namespace qv::platform
