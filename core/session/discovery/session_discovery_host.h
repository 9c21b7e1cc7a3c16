// The core session's side of the discovery host interface.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/services/discovery/discovery_host.h"

namespace qv::session {

class CoreSession;

// The services the host forwards to that other parts of the core own; an
// empty one answers none (no anchor) or drops the line.
struct SessionDiscoveryHostHooks {
  std::function<std::optional<std::string>(CoreSession&, std::string_view device_id)> lan_anchor_address;
  std::function<void(CoreSession&, const std::string& peer, const wires::ControlMessage&)> session_owner;
};

class SessionDiscoveryHost final : public discovery::DiscoveryHost {
 public:
  SessionDiscoveryHost(std::shared_ptr<CoreSession> core, SessionDiscoveryHostHooks hooks)
      : core_(std::move(core)), hooks_(std::move(hooks)) {}

  bool reconnect_or_anchor_known(std::string_view device_id) override;
  void note_peer_compat(std::string_view device_id, std::optional<std::uint32_t> level) override;
  boost::asio::awaitable<void> mesh_notice(std::string peer_device_id, wires::ControlMessage line) override;

 private:
  std::shared_ptr<CoreSession> core_;
  SessionDiscoveryHostHooks hooks_;
};

}  // namespace qv::session
