#include "core/services/nearby/webrtc/webrtc_send_lane.h"

namespace qv::nearby {

boost::asio::awaitable<Result<WebrtcSendLane>> hold_webrtc_send_lane(
    std::shared_ptr<transports::TransportProvider> transports, std::shared_ptr<ports::ControlTransport> control,
    ports::SessionId session) {
  if (!transports) co_return fail(transports::webrtc_not_installed());
  auto opened = co_await transports->open_webrtc_path(control, session, kWebrtcSendAnswerLimit);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  WebrtcSendLane lane;
  lane.data = std::move(*opened);
  lane.rung = transports->webrtc_rung(std::move(control), session, kWebrtcSendAnswerLimit);
  co_return lane;
}

}  // namespace qv::nearby
