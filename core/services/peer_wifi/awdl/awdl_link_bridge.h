// What an AWDL formation needs of the byte bridge that carries the LAN control
// line and data plane over the platform's AWDL link. The core's AWDL bridge
// implements it; tests give a small stand-in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"

namespace qv::peer_wifi {

class AwdlLinkBridge {
 public:
  virtual ~AwdlLinkBridge() = default;
  // A platform link to the peer is present now. Never blocks.
  virtual bool platform_link_present() const = 0;
  // Starts serving the peer's lanes to the local control and data listeners.
  virtual boost::asio::awaitable<Status> serve_awdl_lanes() = 0;
  // Ends the session over the platform link; at most once matters.
  virtual void close_awdl_session() = 0;
};

}  // namespace qv::peer_wifi
