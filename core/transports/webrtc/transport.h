// The WebRTC transport: WebRtcTransportPort over the negotiation, the
// receiver, the sender's lane and the reflexive probe of this folder, on
// webrtcbin (or, in tests, another PeerFactory). One per core session.
#pragma once

#include <memory>

#include "core/domain/capped_ordered_map.h"
#include "core/domain/named_mutex.h"

#include "core/transports/webrtc/establish.h"
#include "core/transports/webrtc/reflexive.h"
#include "core/transports/webrtc/relay/relay_holds.h"

namespace qv::transports {

// An established connection handed from a negotiation to the lane built on it.
struct OpenedWebRtcPath {
  webrtc::EstablishedPeer peer;
};

// What a relay rebuild waited for: the session's relay credential outcome.
struct RelayCredential {
  webrtc::RelayCredentialOutcome outcome;
};

namespace webrtc {

class WebrtcTransport final : public WebRtcTransportPort {
 public:
  // `prepare` is the sender's prepare exchange (the nearby paths supply it).
  // `env.build` defaults to webrtcbin, and then the stack is present when
  // GStreamer has webrtcbin; a given factory is taken as present.
  explicit WebrtcTransport(WebrtcEnv env = {}, WebrtcSenderPrepare prepare = {},
                           std::function<LocalIpv4()> local_ipv4 = {});

  boost::asio::awaitable<Result<std::shared_ptr<WebrtcReceiverHandle>>> open_webrtc_receiver(
      std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
      std::shared_ptr<WebrtcRecvHandler> handler) override;
  boost::asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> relay_backed_rung(
      std::shared_ptr<TransportProviderState> state, std::shared_ptr<ports::ControlTransport> line,
      ports::SessionId session) override;
  boost::asio::awaitable<std::optional<std::shared_ptr<RelayCredential>>> await_relay_credential(
      std::shared_ptr<TransportProviderState> state, ports::SessionId session) override;
  std::vector<IceServer> turn_servers_from_env(const std::optional<std::shared_ptr<RelayCredential>>& cred) override;
  boost::asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> webrtc_establish(
      std::vector<IceServer> servers, std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
      bool relay_only) override;
  void relay_hold_event(std::shared_ptr<TransportProviderState> state, ports::SessionId session) override;
  std::shared_ptr<WebrtcLane> webrtc_data_path(WebRtcRungState state) override;
  boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> reflexive_cache() override;
  std::optional<std::pair<std::string, std::string>> server_candidate() override;
  std::optional<std::string> selected_pair_text(ports::SessionId session) const override;
  void install_relay_minter(std::shared_ptr<wires::RelayMinter> minter, RuntimeHandle runtime) override;
  void relay_hold_bind(ports::SessionId session, std::array<std::uint8_t, 16> transfer_key,
                       std::uint64_t bytes) override;
  void relay_hold_request_early(ports::SessionId session, bool candidate) override;
  void relay_hold_set_bytes(ports::SessionId session, std::uint64_t bytes) override;
  void relay_hold_end(ports::SessionId session) override;

  const WebrtcEnv& env() const { return env_; }
  const std::shared_ptr<RelayHolds>& relay_holds() const { return holds_; }

 private:
  WebrtcEnv env_;
  WebrtcSenderPrepare prepare_;
  std::function<bool()> stack_present_;
  std::shared_ptr<ReflexiveCache> reflexive_;
  std::shared_ptr<RelayHolds> holds_;
  // The latest sessions' selected pairs, by session id text.
  std::shared_ptr<NamedMutex<CappedOrderedMap<std::string>>> pairs_ =
      std::make_shared<NamedMutex<CappedOrderedMap<std::string>>>("webrtc selected pairs lock", 64);
};

}  // namespace webrtc
}  // namespace qv::transports
