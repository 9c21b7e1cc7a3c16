#include "core/services/peer_wifi/state/group_hold.h"

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/platform/peer_wifi/peer_wifi_names.h"

namespace qv::peer_wifi {

GroupHold::GroupHold(std::shared_ptr<platform::PeerWifiPlatform> adapter, sm::PeerWifiLinkKey key, FormedLink link,
                     std::shared_ptr<AwdlLinkBridge> awdl_bridge, PeerWifiEnv env)
    : adapter_(std::move(adapter)),
      key_(std::move(key)),
      link_(std::move(link)),
      awdl_bridge_(std::move(awdl_bridge)),
      env_(std::move(env)) {}

GroupHold::~GroupHold() { release_group(); }

void GroupHold::release_group() {
  if (released_.exchange(true)) return;
  env_.table->apply(sm::PeerWifiLinkEvent::close(key_, "group released"), env_.row_now());
  obs::bump("peer_wifi.teardowns");
  if (awdl_bridge_) {
    awdl_bridge_->close_awdl_session();
    if (auto awdl = env_.awdl_registry->adapter()) awdl->disarm();
  }
  if (adapter_) leave_group_of(*adapter_, *env_.registry, key_.link, "group teardown refused by the platform: {}");
}

void drop_peer_wifi_group_hold(std::unique_ptr<GroupHold> hold) {
  if (hold) hold->release_group();
}

bool leave_group_of(platform::PeerWifiPlatform& adapter, platform::PeerWifiRegistry& registry, std::uint64_t link,
                    std::string_view refused_message) {
  const bool owner = registry.with([&](platform::PeerWifiRegistryState& r) {
    if (r.last_group_link != link || link == 0) return false;
    r.last_group_link = 0;
    return true;
  });
  if (!owner) return false;
  if (auto left = adapter.leave_group(); !left) {
    log::warn(platform::kPeerWifiLogTarget, fmt::format(fmt::runtime(refused_message), format_qv_error(left.error())));
  }
  return true;
}

void note_group_owner(platform::PeerWifiRegistry& registry, std::uint64_t link) {
  registry.with([&](platform::PeerWifiRegistryState& r) { r.last_group_link = link; });
}

}  // namespace qv::peer_wifi
