// The sender's confirmation of a freshly formed link: dial the peer's address
// on the link and run the session probe over the new connection, within the
// probe bound.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/socket_addr.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/peer_wifi/state/peer_wifi_error.h"
#include "core/services/peer_wifi/state/peer_wifi_timeouts.h"

namespace qv::peer_wifi {

struct ProbedLink {
  ports::SocketAddr addr;  // the address to return
  nearby::ProbeConnection connection;
};

// NotConfirmed(dialled address, why): the dial's or the probe's error text,
// or "no probe answer within 6s".
boost::asio::awaitable<WifiResult<ProbedLink>> probe_answer(ports::SocketAddr dial, ports::SocketAddr to_return,
                                                            const nearby::ProbeContext& probe,
                                                            const PeerWifiTimeouts& timeouts);

}  // namespace qv::peer_wifi
