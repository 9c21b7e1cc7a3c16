/*
 * Parses a session id and runs a WebRTC receive from its first offer to its end. The answer opens
 * the channel, a shared re-offer context then owns it, and completion runs with a callback that
 * may replace it. Whichever channel is current at the end is closed before the receive is
 * unregistered.
 */
#include "core/services/nearby/webrtc/webrtc_offer_answer.h"

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/webrtc/webrtc_reoffer.h"

namespace qv::nearby {

Result<transfer::SessionIdBytes> webrtc_recv_session_id(std::string_view text, std::string_view context) {
  transfer::SessionIdBytes sid{};
  // Two hex digits make a byte, so 32 characters fill 16 bytes; 31 characters, or 32 with a
  // non-hex one, give BadSessionId.
  if (text.size() != 32 || !crypto::hex_decode_into(text, sid)) {
    return std::unexpected(nearby_error_to_core_error(nearby_error(NearbyErrorKind::BadSessionId, std::string(context))));
  }
  return sid;
}

boost::asio::awaitable<Result<bool>> answer_webrtc_offer(WebrtcAnswerInputs in) {
  const WebrtcRecvSession& s = in.handler->session();
  const transfer::SessionIdBytes sid = in.completion.session;
  auto answered = co_await in.transports->open_webrtc_receiver(in.control, sid, in.handler);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  // Registered only once the channel is open, so a failed answer returns above with nothing to
  // unregister.
  std::shared_ptr<std::atomic<bool>> cancel = in.register_receive ? in.register_receive() : nullptr;
  WebrtcCompletionInputs c = std::move(in.completion);
  // A new offer of the sender (its channel failed) is answered with this
  // session's handler; the context keeps whichever channel is current.
  auto reoffer = std::make_shared<WebrtcReofferContext>();
  reoffer->transports = in.transports;
  reoffer->control = in.control;
  reoffer->handler = in.handler;
  reoffer->channel = std::move(*answered);
  reoffer->poll = c.poll;
  reoffer->clock = c.clock;
  c.reoffer = [reoffer, sid, cancel](wires::WebrtcOffer offer) {
    return run_webrtc_reoffer(*reoffer, std::move(offer), sid, cancel);
  };
  c.control = in.control;
  c.engine = s.engine;
  c.files = s.files;
  c.listener = s.listener;
  c.user_cancel = cancel;
  Result<bool> ended = co_await complete_webrtc_receive(std::move(c));
  // Reached on success and on error alike; a re-offer may have left no channel.
  if (reoffer->channel) co_await reoffer->channel->close();
  log::debug(kNearbyLog, "webrtc receive ended", {{"session", short_session(s.record.session_id)}, {"ok", ended.has_value()}});
  // Without a registered flag, cancel is null and this passes false.
  if (in.unregister_receive) in.unregister_receive(cancel && cancel->load());
  co_return ended;
}

}  // namespace qv::nearby
