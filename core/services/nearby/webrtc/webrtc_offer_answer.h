// Answering a sender's "webrtc-offer" on the receive side: the session's
// receive handler is handed to the WebRTC transport, which answers the offer
// on the session's control line and serves the data channel through it; the
// receive is registered, supervised to its end (webrtc_recv_completion.h)
// and the answered connection closed. A failed answer ends the data path
// only: nothing is registered and the control line stays up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/services/nearby/webrtc/webrtc_recv_completion.h"
#include "core/services/nearby/webrtc/webrtc_recv_handlers.h"
#include "core/transports/transport_provider.h"

namespace qv::nearby {

struct WebrtcAnswerInputs {
  std::shared_ptr<transports::TransportProvider> transports;
  // The line the offer is read from first (a peeked offer primed on it).
  std::shared_ptr<ports::ControlTransport> control;
  std::shared_ptr<WebrtcEngineRecvHandler> handler;
  // Registers the receive once the offer is answered; gives the flag the
  // user's cancel of this receive raises.
  std::function<std::shared_ptr<std::atomic<bool>>()> register_receive;
  // Ends the registered receive, told whether the user cancelled it.
  std::function<void(bool user_cancelled)> unregister_receive;
  // The completion's bounds, folder, key, clock and hooks; its line, engine,
  // files, listener, session and cancel flag are filled from the above.
  WebrtcCompletionInputs completion;
};

// The completion's result, or the answer's error unchanged.
boost::asio::awaitable<Result<bool>> answer_webrtc_offer(WebrtcAnswerInputs in);

// A session id as 32 hex digits; the nearby "bad session id {context}" error
// otherwise ("for webrtc recv", "for same-account webrtc recv").
Result<transfer::SessionIdBytes> webrtc_recv_session_id(std::string_view text, std::string_view context);

}  // namespace qv::nearby
