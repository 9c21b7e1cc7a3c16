// What a post-pairing link asks of the core's live session mirrors, so a
// session whose control runs elsewhere (a LAN line) keeps a standby lane on
// the peer's authenticated BLE link.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/ports/transports/control_transport.h"
#include "core/domain/wire/key/lane_id.h"

namespace qv::ble {

class SessionLanePort {
 public:
  virtual ~SessionLanePort() = default;
  // Whether the peer's live mirror of session `sid` takes a lane the peer
  // opens on the link; lines of other sessions stay with the link's own
  // reader.
  virtual bool wants_peer_lane(std::string_view peer, const wire::LaneId& sid) = 0;
  // Offers a lane the peer opened to the live mirror of its session as a
  // standby control wire: none when no mirror is found, else whether the
  // mirror admitted it.
  virtual std::optional<bool> offer_standby_lane(std::string_view peer, const wire::LaneId& sid,
                                                 std::shared_ptr<ports::ControlTransport> lane) = 0;
  // The link to the peer was authenticated and adopted on `conn`.
  virtual void link_adopted(std::string_view peer, std::string_view conn) = 0;
};

}  // namespace qv::ble
