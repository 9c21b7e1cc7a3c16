#include "core/transports/webrtc/transport.h"

#include "core/transports/webrtc/endpoint/receiver.h"
#include "core/transports/webrtc/endpoint/sender.h"
#include "core/transports/webrtc/gst/gst_peer.h"
#include "core/transports/webrtc/ice.h"
#include "core/wires/lan_discovery/local_ipv4.h"

namespace qv::transports::webrtc {

namespace asio = boost::asio;

WebrtcTransport::WebrtcTransport(WebrtcEnv env, WebrtcSenderPrepare prepare, std::function<LocalIpv4()> local_ipv4)
    : env_(std::move(env)), prepare_(std::move(prepare)) {
  if (env_.build) {
    stack_present_ = [] { return true; };
  } else {
    env_.build = gst::gst_peer_factory();
    stack_present_ = &gst::gst_webrtc_available;
  }
  if (!local_ipv4) {
    local_ipv4 = [] { return lan::probe_local_ipv4(); };
  }
  reflexive_ = std::make_shared<ReflexiveCache>(std::move(local_ipv4));
}

asio::awaitable<Result<std::shared_ptr<WebrtcReceiverHandle>>> WebrtcTransport::open_webrtc_receiver(
    std::shared_ptr<ports::ControlTransport> line, ports::SessionId session, std::shared_ptr<WebrtcRecvHandler> handler) {
  co_return co_await webrtc::open_webrtc_receiver(env_, std::move(line), session, std::move(handler));
}

// One attempt with the configured TURN servers; the relay credential holds
// make this the whole ladder later.
asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> WebrtcTransport::relay_backed_rung(
    std::shared_ptr<TransportProviderState>, std::shared_ptr<ports::ControlTransport> line, ports::SessionId session) {
  std::vector<IceServer> servers = ice_servers_for_negotiation(UseConfigured{}, env_.console);
  auto peer = co_await webrtc::webrtc_establish(env_, std::move(servers), std::move(line), session, WebrtcRole::Offerer,
                                                ice_policy_from_env());
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  co_return std::make_shared<OpenedWebRtcPath>(OpenedWebRtcPath{std::move(*peer)});
}

asio::awaitable<std::optional<std::shared_ptr<RelayCredential>>> WebrtcTransport::await_relay_credential(
    std::shared_ptr<TransportProviderState>, ports::SessionId) {
  co_return std::nullopt;
}

std::vector<IceServer> WebrtcTransport::turn_servers_from_env(const std::optional<std::shared_ptr<RelayCredential>>&) {
  return ice_servers_for_negotiation(UseConfigured{}, env_.console);
}

asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> WebrtcTransport::webrtc_establish(
    std::vector<IceServer> servers, std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
    bool relay_only) {
  auto peer = co_await webrtc::webrtc_establish(env_, std::move(servers), std::move(line), session, WebrtcRole::Offerer,
                                                relay_only);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  co_return std::make_shared<OpenedWebRtcPath>(OpenedWebRtcPath{std::move(*peer)});
}

void WebrtcTransport::relay_hold_event(std::shared_ptr<TransportProviderState>, ports::SessionId) {}

std::shared_ptr<WebrtcLane> WebrtcTransport::webrtc_data_path(WebRtcRungState state) {
  if (!state.path) return nullptr;
  const auto answer = std::chrono::duration_cast<std::chrono::milliseconds>(state.answer_limit);
  return std::make_shared<SenderLane>(env_, state.path->peer, answer, prepare_);
}

asio::awaitable<std::optional<std::pair<std::string, std::string>>> WebrtcTransport::reflexive_cache() {
  co_return co_await reflexive_->probe(env_);
}

std::optional<std::pair<std::string, std::string>> WebrtcTransport::server_candidate() {
  if (!stack_present_()) return std::nullopt;
  return std::pair{std::string(ports::kLaneServerP2p), reflexive_->address_without_probe()};
}

void WebrtcTransport::relay_hold_bind(ports::SessionId, std::array<std::uint8_t, 16>, std::uint64_t) {}
void WebrtcTransport::relay_hold_request_early(ports::SessionId, bool) {}
void WebrtcTransport::relay_hold_set_bytes(ports::SessionId, std::uint64_t) {}
void WebrtcTransport::relay_hold_end(ports::SessionId) {}

}  // namespace qv::transports::webrtc
