// The core session's side of the discovery host interface.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/services/discovery/discovery_host.h"

namespace qv::session {

class CoreSession;

// The services the host forwards to that other parts of the core own: an
// empty anchor lookup answers none; an empty session owner is the core's own
// (serve_mesh_line).
struct SessionDiscoveryHostHooks {
  std::function<std::optional<std::string>(CoreSession&, std::string_view device_id)> lan_anchor_address;
  std::function<void(CoreSession&, const std::string& peer, const wires::ControlMessage&)> session_owner;
};

// The core's session owner for a line a receive loop does not serve: a read
// receipt from `peer` (the device the line was authenticated as) is applied;
// every other line is dropped. Blocks on the disk.
void serve_mesh_line(CoreSession& core, const std::string& peer, const wires::ControlMessage& line);

class SessionDiscoveryHost final : public discovery::DiscoveryHost {
 public:
  SessionDiscoveryHost(std::shared_ptr<CoreSession> core, SessionDiscoveryHostHooks hooks)
      : core_(std::move(core)), hooks_(std::move(hooks)) {}

  boost::asio::awaitable<void> pair_state_frame(std::string conn, std::string peer, std::string payload,
                                                pair_state::SendLine reply) override;
  boost::asio::awaitable<void> pair_state_heartbeat(std::string peer, pair_state::SendLine send) override;
  boost::asio::awaitable<Status> same_account_accept(wires::SessionHello hello,
                                                     std::shared_ptr<ports::ControlTransport> lane, std::string peer_id,
                                                     nearby::AnchorRung anchor,
                                                     std::shared_ptr<sessions::AdmissionContext> receiver) override;
  boost::asio::awaitable<Status> nearby_receive_driver(nearby::NearbyRecvInputs in) override;
  bool reconnect_or_anchor_known(std::string_view device_id) override;
  void note_peer_compat(std::string_view device_id, std::optional<std::uint32_t> level) override;
  Result<std::uint8_t> device_class(std::string_view device_id) override;
  boost::asio::awaitable<void> mesh_notice(std::string peer_device_id, wires::ControlMessage line) override;

 private:
  std::shared_ptr<CoreSession> core_;
  SessionDiscoveryHostHooks hooks_;
};

}  // namespace qv::session
