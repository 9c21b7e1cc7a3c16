// The rung peek: the bounded wait in which a receiver reads the sender's
// control lines until the sender picks a data rung. Early WebRTC answers and
// candidates are buffered for the answer step (at most 64); unrelated lines
// are skipped. The deadline does not move while the peek runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"

namespace qv::nearby {

inline constexpr std::size_t kRungPeekBufferCap = 64;

struct PeekNewExchange {
  std::string session_id;
};
struct PeekUnknownPeer {};
struct PeekBudgetExpired {
  QvError error;  // "rung-peek: no rung selected within {budget}"
};
struct PeekQuickShareEnd {};
struct PeekPathHold {};

using RungPeekOutcome =
    std::variant<wires::SessionHello, wires::WebrtcOffer, PeekNewExchange, PeekUnknownPeer, PeekBudgetExpired,
                 PeekQuickShareEnd, wires::PeerWifiCaps, PeekPathHold, wires::PathSwitch, QvError>;

// `buffer` collects the early "webrtc-answer" and "webrtc-ice" lines; a
// "path-switch" counts only when its session id equals `session_id` exactly.
// A read error (the line closing included) is the QvError alternative.
boost::asio::awaitable<RungPeekOutcome> rung_peek(std::chrono::milliseconds budget, ports::ControlTransport& control,
                                                  std::string session_id, std::vector<wires::ControlMessage>& buffer,
                                                  const WaitClock& clock);

}  // namespace qv::nearby
