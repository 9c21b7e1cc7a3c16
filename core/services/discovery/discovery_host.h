// What the BLE link and the nearby receive paths ask of the core session
// through its host interface, at positions 17, 18 and 20 (the reconnect or
// anchor question, the peer's compatibility, the mesh notice). The
// asynchronous ones hand back a task that does its work only when awaited
// and holds its shared handles until it completes or is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/wires/control/control_message.h"

namespace qv::discovery {

class DiscoveryHost {
 public:
  virtual ~DiscoveryHost() = default;
  // 17: true when the peer is in the BLE auto-reconnect set, else when a LAN
  // anchor address is cached for it.
  virtual bool reconnect_or_anchor_known(std::string_view device_id) = 0;
  // 18: records the compatibility level the peer announced.
  virtual void note_peer_compat(std::string_view device_id, std::optional<std::uint32_t> level) = 0;
  // 20: a control line a receive loop read but does not serve, for the
  // session owner, which serves it or drops it.
  virtual boost::asio::awaitable<void> mesh_notice(std::string peer_device_id, wires::ControlMessage line) = 0;
};

}  // namespace qv::discovery
