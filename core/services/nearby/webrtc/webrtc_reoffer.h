// A sender's new "webrtc-offer" for a session already being received over a
// data channel (its channel failed and the sender negotiates another): the
// offer is answered with the session's own receive handler, so the consent,
// the accepted files and the in-band engine carry over, and the control line
// stays up whatever becomes of the new channel.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/webrtc/webrtc_recv_completion.h"
#include "core/transports/transport_provider.h"
#include "core/wires/control/control_message.h"

namespace qv::nearby {

// What every answer of one received session shares.
struct WebrtcReofferContext {
  std::shared_ptr<transports::TransportProvider> transports;
  std::shared_ptr<ports::ControlTransport> control;  // the session's line
  std::shared_ptr<transports::WebrtcRecvHandler> handler;
  // The current channel's close handle; replaced by each answer that opens one.
  std::shared_ptr<transports::WebrtcReceiverHandle> channel;
  std::chrono::milliseconds poll{50};  // how often the user's cancel is looked at
  const WaitClock* clock = &system_wait_clock();
};

// Closes the current channel first, then answers `offer` on the session's
// line through a tap that captures a "cancel" of the session arriving
// meanwhile. A user cancel (`user_cancel` set) abandons the answer within one
// poll. A failed or abandoned answer never ends the receive: the caller
// decides. Returns the captured cancel, if any (also after an answer that
// opened its channel).
boost::asio::awaitable<std::optional<WebrtcCapturedCancel>> run_webrtc_reoffer(
    WebrtcReofferContext& ctx, wires::WebrtcOffer offer, transfer::SessionIdBytes session,
    std::shared_ptr<std::atomic<bool>> user_cancel);

}  // namespace qv::nearby
