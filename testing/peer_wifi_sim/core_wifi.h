// One core's direct Wi-Fi platform in a test of several cores in one process:
// an adapter on a shared in-memory medium with its own registry, link rows
// and formation state, and a user who says yes to forming a group. The
// core's address on any group it hosts or joins is `ip`; give `env` to the
// core's nearby host.
#pragma once

#include <memory>
#include <string>

#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"

namespace qv::testing {

struct CoreWifi {
  CoreWifi(std::shared_ptr<MemoryWifiMedium> medium, const std::string& ip)
      : platform(std::make_shared<MemoryWifiPlatform>(std::move(medium), host_and_join_caps(), ip, ip)),
        consent(std::make_shared<AnsweringConsentListener>(registry)) {
    registry.set_adapter(platform);
    registry.install_listeners(nullptr, consent, std::make_shared<platform::CorePeerWifiAdapterSink>(table, registry));
    env.registry = &registry;
    env.awdl_registry = &awdl_registry;
    env.table = &table;
    env.state = &state;
  }
  platform::PeerWifiRegistry registry;
  platform::AwdlRegistry awdl_registry;
  sm::PeerWifiLinkTable table;
  peer_wifi::FormationState state;
  std::shared_ptr<MemoryWifiPlatform> platform;
  std::shared_ptr<AnsweringConsentListener> consent;
  peer_wifi::PeerWifiEnv env;
};

}  // namespace qv::testing
