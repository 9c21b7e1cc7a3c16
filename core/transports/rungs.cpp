#include "core/transports/rungs.h"

#include <fmt/format.h>

#include "core/domain/utf8.h"
#include "core/obs/log.h"
#include "core/transports/lan/localsend/lan_data_path.h"

namespace qv::transports {

namespace asio = boost::asio;
using ports::DataPlaneError;
using ports::DataResult;

QvError webrtc_not_installed() { return QvError(ErrorKind::Transport, "webrtc transport is not installed"); }

namespace {

// The first `n` characters of `s` (whole UTF-8 sequences).
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < s.size() && taken < n; ++taken) {
    const std::size_t len = utf8_sequence_length(s, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

asio::awaitable<DataResult<std::shared_ptr<ports::DataPath>>> check_data_endpoint_pin(ports::RungClass cls,
                                                                                     std::string tls_cert_fp,
                                                                                     std::string base_url,
                                                                                     lan::LanTimeouts timeouts) {
  std::optional<bool> bind;
  if (cls == ports::RungClass::PeerWifi) bind = true;
  auto path = std::make_shared<lan::LanDataPath>(std::move(tls_cert_fp), std::move(base_url), bind, timeouts);
  auto reply = co_await path->http_exchange_body("GET", fmt::format("{}/info", lan::kApiBase), {});
  if (!reply) {
    if (reply.error().kind == DataPlaneError::Kind::PinFailed) {
      log::warn(lan::kLanWireLogTarget, "a data endpoint answered with the WRONG pinned certificate; refusing this rung",
                {{"class", ports::rung_class_name(cls)}, {"detail", first_chars(reply.error().text, 160)}});
    }
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return std::shared_ptr<ports::DataPath>(std::move(path));
}

LanDataRung::LanDataRung(ports::RungClass cls, std::string tls_cert_fp, std::string base_url, lan::LanTimeouts timeouts)
    : cls_(cls), tls_cert_fp_(std::move(tls_cert_fp)), base_url_(std::move(base_url)), timeouts_(timeouts) {}

asio::awaitable<DataResult<std::shared_ptr<ports::DataPath>>> LanDataRung::open() {
  return check_data_endpoint_pin(cls_, tls_cert_fp_, base_url_, timeouts_);
}

WebRtcRungState new_rung_state(std::shared_ptr<OpenedWebRtcPath> path, std::chrono::nanoseconds answer_limit) {
  WebRtcRungState s;
  s.path = std::move(path);
  s.cell = std::make_shared<WebRtcPathCell>();
  s.answer_limit = answer_limit;
  return s;
}

WebRtcDataRung::WebRtcDataRung(std::shared_ptr<WebRtcTransportPort> port, std::shared_ptr<TransportProviderState> state,
                               std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
                               std::chrono::nanoseconds answer_limit)
    : port_(std::move(port)),
      state_(std::move(state)),
      line_(std::move(line)),
      session_(session),
      answer_limit_(answer_limit) {}

asio::awaitable<DataResult<std::shared_ptr<ports::DataPath>>> WebRtcDataRung::open() {
  auto fail_with = [](const QvError& e) {
    return ports::data_fail(DataPlaneError::transport(fmt::format("webrtc renegotiate: {}", format_qv_error(e))));
  };
  if (!port_) co_return fail_with(webrtc_not_installed());
  auto opened = co_await port_->relay_backed_rung(state_, line_, session_);
  if (!opened) co_return fail_with(opened.error());
  co_return port_->webrtc_data_path(new_rung_state(std::move(*opened), answer_limit_));
}

asio::awaitable<DataResult<std::shared_ptr<ports::DataPath>>> WebRtcDataRung::rebuild_with_relay() {
  auto fail_with = [](const QvError& e) {
    return ports::data_fail(DataPlaneError::transport(fmt::format("webrtc relay rebuild: {}", format_qv_error(e))));
  };
  if (!port_) co_return fail_with(webrtc_not_installed());
  auto cred = co_await port_->await_relay_credential(state_, session_);
  auto servers = port_->turn_servers_from_env(cred);
  auto opened = co_await port_->webrtc_establish(std::move(servers), line_, session_, /*relay_only=*/true);
  if (!opened) {
    port_->relay_hold_event(state_, session_);
    co_return fail_with(opened.error());
  }
  co_return port_->webrtc_data_path(new_rung_state(std::move(*opened), answer_limit_));
}

}  // namespace qv::transports
