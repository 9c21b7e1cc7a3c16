#include "core/services/nearby/webrtc/webrtc_reoffer.h"

#include <deque>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/task_result.h"
#include "core/ports/transports/negotiation_tap.h"
#include "core/ports/transports/primed_control_transport.h"
#include "core/services/nearby/nearby_log_internal.h"

namespace qv::nearby {

namespace detail_webrtc_reoffer {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Answered = Result<std::shared_ptr<transports::WebrtcReceiverHandle>>;

asio::awaitable<CaughtTask<Answered>> answer_on(std::shared_ptr<transports::TransportProvider> transports,
                                                std::shared_ptr<ports::ControlTransport> line,
                                                transfer::SessionIdBytes session,
                                                std::shared_ptr<transports::WebrtcRecvHandler> handler) {
  co_return co_await catch_task(transports->open_webrtc_receiver(std::move(line), session, std::move(handler)));
}

// Ends once the tap holds a cancel or the user cancelled the receive.
asio::awaitable<void> until_cancelled(std::shared_ptr<ports::NegotiationTap> tap,
                                      std::shared_ptr<std::atomic<bool>> user_cancel, const WaitClock& clock,
                                      std::chrono::milliseconds poll) {
  for (;;) {
    if (tap->recorded_cancel()) co_return;
    if (user_cancel && user_cancel->load()) co_return;
    co_await clock.sleep_until(clock.mono_ms() + static_cast<std::uint64_t>(poll.count()));
  }
}

}  // namespace detail_webrtc_reoffer

boost::asio::awaitable<std::optional<WebrtcCapturedCancel>> run_webrtc_reoffer(
    WebrtcReofferContext& ctx, wires::WebrtcOffer offer, transfer::SessionIdBytes session,
    std::shared_ptr<std::atomic<bool>> user_cancel) {
  using namespace detail_webrtc_reoffer;
  const std::string sid = crypto::hex_lower(session);
  log::debug(kNearbyLog, "answering the sender's mid-session webrtc re-offer",
             {{"session", short_session(sid)}, {"had_channel", ctx.channel != nullptr}});
  // The old connection ends before the new one is answered.
  if (ctx.channel) {
    std::shared_ptr<transports::WebrtcReceiverHandle> old = std::move(ctx.channel);
    ctx.channel.reset();
    co_await old->close();
  }
  auto tap = std::make_shared<ports::NegotiationTap>(sid);
  tap->set_carrier(ctx.control);
  std::deque<wires::ControlMessage> primed;
  primed.emplace_back(std::move(offer));
  auto line = std::make_shared<ports::PrimedControlTransport>(tap, std::move(primed));

  auto answer = answer_on(ctx.transports, line, session, ctx.handler);
  auto stop = until_cancelled(tap, user_cancel, *ctx.clock, ctx.poll);
  std::variant<CaughtTask<Answered>, std::monostate> first = co_await (std::move(answer) || std::move(stop));
  bool opened = false;
  if (auto* caught = std::get_if<0>(&first)) {
    const bool thrown = caught->thrown != nullptr;
    Answered ended = std::move(*caught).take();
    if (ended) {
      log::debug(kNearbyLog, "mid-session webrtc re-answer ok — the new channel's reader is attached",
                 {{"session", short_session(sid)}});
      ctx.channel = std::move(*ended);
      opened = true;
    } else if (thrown) {
      log::warn(kNearbyLog, "mid-session webrtc re-answer task ended abnormally",
                {{"session", short_session(sid)}, {"err", ended.error().text}});
    } else {
      log::warn(kNearbyLog, "mid-session webrtc re-answer failed — control plane survives",
                {{"session", short_session(sid)}, {"err", ended.error().text}});
    }
  } else {
    log::debug(kNearbyLog, "mid-session webrtc re-answer abandoned — the receive was cancelled",
               {{"session", short_session(sid)}});
  }
  std::optional<ports::TapCancel> captured = tap->recorded_cancel();
  // Nothing reads the line on the tap's behalf any more.
  if (!opened) tap->set_carrier(nullptr);
  if (!captured) co_return std::nullopt;
  co_return WebrtcCapturedCancel{captured->session_id, captured->reason};
}

}  // namespace qv::nearby
