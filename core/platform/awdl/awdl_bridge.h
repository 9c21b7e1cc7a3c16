// AwdlBridge: the core's byte bridge for AWDL. The sending side opens a
// dialing bridge and dials the two loopback addresses it gets (presenting the
// dial token first, which the LAN control dialler and data client do on their
// own through awdl_dial_token_check); the receiving side serves the peer's
// lanes into its own LAN control listener and data server. The core session
// makes one and registers it in the AWDL registry; peer Wi-Fi and path
// guidance use it from there.
//
// Thread-safe. The asynchronous operations run on the core's runtime (they
// start tasks on the caller's executor).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/peer_wifi/awdl_dial_tokens.h"
#include "core/ports/transports/socket_addr.h"

namespace qv::platform {

// What a dialing bridge gives its caller.
struct AwdlDialable {
  ports::SocketAddr control;
  ports::SocketAddr data;
  AwdlDialToken token{};
};

class AwdlBridge {
 public:
  virtual ~AwdlBridge() = default;
  // Whether a platform link can be found now (polled while a link forms).
  virtual bool platform_link_present() const = 0;
  // Binds two fresh loopback listeners with a fresh dial token and opens a
  // dialing session on the platform link, replacing the current session.
  // Transport "awdl: no platform link is registered" (nothing bound), "awdl:
  // bind loopback lane: {}", "awdl: loopback lane address: {}"; Internal
  // "awdl: mint a dial token: {}".
  virtual boost::asio::awaitable<Result<AwdlDialable>> open_awdl_bridge() = 0;
  // Opens an answering session on the platform link, replacing the current
  // session. Transport "awdl: no platform link is registered".
  virtual boost::asio::awaitable<Status> serve_awdl_lanes() = 0;
  // Shuts the current session down, if any.
  virtual void close_awdl_session() = 0;
};

}  // namespace qv::platform
