// What the BLE link and the nearby receive paths ask of the core session
// through its host interface, from position 13 on (the pair-state frame and
// check, the same-account accept, the reconnect or anchor question, the
// nearby BLE receive driver, the peer's compatibility, the device class, the
// mesh notice). The
// asynchronous ones hand back a task that does its work only when awaited
// and holds its shared handles until it completes or is dropped; the
// synchronous ones answer on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/nearby/receive/nearby_recv_driver.h"
#include "core/services/pair_state/pair_state_engine.h"
#include "core/wires/control/control_message.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::sessions {
struct AdmissionContext;
}

namespace qv::discovery {

class DiscoveryHost {
 public:
  virtual ~DiscoveryHost() = default;
  // 13: one received "pair-state" frame of `peer` on connection `conn`; the
  // reply, if any, goes out through `reply`.
  virtual boost::asio::awaitable<void> pair_state_frame(std::string conn, std::string peer, std::string payload,
                                                        pair_state::SendLine reply) = 0;
  // 14: the pair-state check of a paired peer over its live link: one
  // pair-check (unless one went out within the floor), then the peer's
  // queued notices.
  virtual boost::asio::awaitable<void> pair_state_heartbeat(std::string peer, pair_state::SendLine send) = 0;
  // 15: the receive entry of a same-account or friend session on a
  // key-exchange lane, with the receiver that admitted it.
  virtual boost::asio::awaitable<Status> same_account_accept(wires::SessionHello hello,
                                                             std::shared_ptr<ports::ControlTransport> lane,
                                                             std::string peer_id, nearby::AnchorRung anchor,
                                                             std::shared_ptr<sessions::AdmissionContext> receiver) = 0;
  // 16: the receive driver of a nearby BLE receive session, with the inputs
  // the link gathered; a missing nearby host is the core's own.
  virtual boost::asio::awaitable<Status> nearby_receive_driver(nearby::NearbyRecvInputs in) = 0;
  // 17: true when the peer is in the BLE auto-reconnect set, else when a LAN
  // anchor address is cached for it.
  virtual bool reconnect_or_anchor_known(std::string_view device_id) = 0;
  // 18: records the compatibility level the peer announced.
  virtual void note_peer_compat(std::string_view device_id, std::optional<std::uint32_t> level) = 0;
  // 19: the device's trust class (own, friend, other); an error when the
  // roster cannot be read.
  virtual Result<std::uint8_t> device_class(std::string_view device_id) = 0;
  // 20: a control line a receive loop read but does not serve, for the
  // session owner, which serves it or drops it.
  virtual boost::asio::awaitable<void> mesh_notice(std::string peer_device_id, wires::ControlMessage line) = 0;
};

}  // namespace qv::discovery
