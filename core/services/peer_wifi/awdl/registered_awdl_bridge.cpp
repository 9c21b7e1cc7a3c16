/*
 * Adapts the platform bridge held by a registry to the interface that formation code uses, passing
 * each call straight through.
 */
#include "core/services/peer_wifi/awdl/registered_awdl_bridge.h"

#include "core/platform/awdl/awdl_bridge.h"

namespace qv::peer_wifi {
namespace registered_awdl_bridge_detail {

class RegisteredBridge final : public AwdlLinkBridge {
 public:
  explicit RegisteredBridge(std::shared_ptr<platform::AwdlBridge> b) : bridge_(std::move(b)) {}
  bool platform_link_present() const override { return bridge_->platform_link_present(); }
  boost::asio::awaitable<Status> serve_awdl_lanes() override { return bridge_->serve_awdl_lanes(); }
  void close_awdl_session() override { bridge_->close_awdl_session(); }

 private:
  // Shared ownership keeps this bridge alive for as long as the wrapper, and a bridge registered
  // later is not picked up.
  std::shared_ptr<platform::AwdlBridge> bridge_;
};

}  // namespace registered_awdl_bridge_detail

std::shared_ptr<AwdlLinkBridge> registered_awdl_link_bridge(platform::AwdlRegistry& registry) {
  auto bridge = registry.bridge();
  // Stops here so that a wrapper never holds null, which its methods rely on.
  if (!bridge) return nullptr;
  return std::make_shared<registered_awdl_bridge_detail::RegisteredBridge>(std::move(bridge));
}

}  // namespace qv::peer_wifi
