/*
 * Helpers that decide whether a send may try a direct Wi-Fi group, address the peer on it, and
 * wrap its hold in a release callback.
 */
#include "core/services/nearby/send/direct_wifi_lane.h"

#include "core/platform/runtime/run_blocking.h"
#include "core/services/nearby/nearby_host.h"

namespace qv::nearby {

std::optional<sessions::guidance::WifiPairContext> direct_wifi_pair(NearbyHost& host, const KexCredentials& own,
                                                                    const std::string& peer,
                                                                    const ports::ControlTransport& pick_line) {
  peer_wifi::PeerWifiEnv env = host.peer_wifi_env();
  // The registry is tested before its adapter is asked for; an empty own device id also rules the
  // group out.
  if (!env.registry || !env.registry->adapter() || own.device_id.empty() || !pick_line.is_sealed()) return std::nullopt;
  return sessions::guidance::WifiPairContext{own.device_id, peer, nullptr, 0, std::move(env)};
}

ports::SocketEndpoint group_data_addr(const sessions::guidance::PeerWifiLink& link, std::uint16_t data_port) {
  return ports::SocketEndpoint(link.peer_addr.address(), data_port);
}

std::function<void()> group_release_of(std::shared_ptr<peer_wifi::GroupHold> hold) {
  if (!hold) return {};
  // The callback owns a share of the hold, so the hold lives at least as long as the callback
  // does.
  return [hold = std::move(hold)] { run_blocking([&] { hold->release_group(); }); };
}

}  // namespace qv::nearby
