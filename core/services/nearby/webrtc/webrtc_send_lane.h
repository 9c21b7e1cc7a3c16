// The server path of a send: the data channel negotiated over the session's
// control line, as the lane the blocks go over and the rung that opens it
// again when the data supervisor heals the path.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/data_rung.h"
#include "core/transports/transport_provider.h"

namespace qv::nearby {

// How long each answer on the channel may take but the prepare's.
inline constexpr std::chrono::seconds kWebrtcSendAnswerLimit{20};

struct WebrtcSendLane {
  std::shared_ptr<ports::DataPath> data;
  std::shared_ptr<ports::DataRung> rung;
};

// Negotiates as Offerer over `control` (the session's sealed line, which the
// receiver reads its offer from) and opens the channel. Fails with Transport
// "webrtc transport is not installed" without a transport, else with the
// negotiation's error unchanged ("no data path (webrtc): ..."); the line is
// left open either way.
boost::asio::awaitable<Result<WebrtcSendLane>> hold_webrtc_send_lane(
    std::shared_ptr<transports::TransportProvider> transports, std::shared_ptr<ports::ControlTransport> control,
    ports::SessionId session);

}  // namespace qv::nearby
