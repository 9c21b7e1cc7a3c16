// TransportProvider: how the core's services make transports. The core
// session builds one when it opens and keeps it for its whole life; its
// operations make data rungs and data paths, start the LAN data server, give
// the WebRTC entry tasks, or answer the transport policy switches.
//
// Thread-safe. The WebRTC operations go to the WebRTC transport port handed in
// at construction; without one they fail with Transport "webrtc transport is
// not installed".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/domain/named_mutex.h"
#include "core/ports/transports/data_rung.h"
#include "core/transports/lan/lan_data_server.h"
#include "core/transports/lan/lan_names.h"
#include "core/transports/lan/localsend/lan_data_path.h"
#include "core/transports/webrtc_port.h"

namespace qv::transports {

// The provider's own state, shared with the WebRTC rungs it makes.
struct TransportProviderState {
  NamedMutex<std::optional<std::pair<std::string, std::string>>> texts{"transport provider state lock"};
};

// True when the variable's value, trimmed of surrounding white space and with
// its ASCII letters lower-cased, is "1", "on", "yes" or "true"; false when it
// is missing, not UTF-8, or anything else.
bool env_switch_on(const char* name);

class TransportProvider {
 public:
  explicit TransportProvider(std::shared_ptr<WebRtcTransportPort> webrtc = nullptr, lan::LanTimeouts timeouts = {});
  virtual ~TransportProvider() = default;

  // 1, 2: the LAN rungs.
  virtual std::shared_ptr<ports::DataRung> lan_direct_rung(std::string tls_cert_fp, std::string base_url);
  virtual std::shared_ptr<ports::DataRung> peer_wifi_rung(std::string tls_cert_fp, std::string base_url);
  // 3: the WebRTC rung of a session.
  virtual std::shared_ptr<ports::DataRung> webrtc_rung(std::shared_ptr<ports::ControlTransport> line,
                                                       ports::SessionId session, std::chrono::nanoseconds answer_limit);
  // 4, 5: LAN data paths, without and with the bind preference.
  virtual std::shared_ptr<lan::LanDataPath> lan_data_path(std::string tls_cert_fp, std::string base_url);
  virtual std::shared_ptr<lan::LanDataPath> lan_data_path_binding(std::string tls_cert_fp, std::string base_url);
  // 6: the WebRTC rung's open at once; the negotiation's error unchanged.
  virtual boost::asio::awaitable<Result<std::shared_ptr<ports::DataPath>>> open_webrtc_path(
      std::shared_ptr<ports::ControlTransport> line, ports::SessionId session, std::chrono::nanoseconds answer_limit);
  // 7: starts the LAN data server (blocking until it is bound).
  virtual Result<lan::DataServerStart> start_dataplane_server(std::string_view bind_addr, std::uint16_t port,
                                                              crypto::Bytes cert_der, crypto::SecretBytes key_der,
                                                              crypto::KeyView default_transfer_key);
  // 8: answers the session's WebRTC offer on `line` and serves the channel
  // through `handler` (WebRtcTransportPort::open_webrtc_receiver).
  virtual boost::asio::awaitable<Result<std::shared_ptr<WebrtcReceiverHandle>>> open_webrtc_receiver(
      std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
      std::shared_ptr<WebrtcRecvHandler> handler);
  // 9: this device's server-p2p address; none without a WebRTC transport.
  virtual boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> reflexive_cache();
  // This device's server-p2p candidate without gathering
  // (WebRtcTransportPort::server_candidate); none without a WebRTC transport.
  virtual std::optional<std::pair<std::string, std::string>> server_candidate();
  // 10: 90 s when the flag is set, else 20 s.
  virtual std::chrono::seconds webrtc_negotiation_limit(bool flag) const;
  // 11: relay candidates only when QV_FORCE_RELAY is switched on.
  virtual IcePolicy ice_policy() const;
  // 12: QV_FORCE_WEBRTC, read at each call.
  virtual bool force_webrtc() const;
  // WebRtcTransportPort::selected_pair_text; none without a WebRTC transport.
  virtual std::optional<std::string> selected_pair_text(ports::SessionId session) const;
  // The relay holds' minter and runtime (WebRtcTransportPort::install_relay_minter).
  virtual void install_relay_minter(std::shared_ptr<wires::RelayMinter> minter, RuntimeHandle runtime);
  // 13-16: the relay holds; nothing happens without a WebRTC transport.
  virtual void relay_hold_bind(ports::SessionId session, std::array<std::uint8_t, 16> transfer_key, std::uint64_t bytes);
  virtual void relay_hold_request_early(ports::SessionId session, bool candidate);
  virtual void relay_hold_set_bytes(ports::SessionId session, std::uint64_t bytes);
  virtual void relay_hold_end(ports::SessionId session);

  const std::shared_ptr<TransportProviderState>& state() const { return state_; }

 private:
  std::shared_ptr<WebRtcTransportPort> webrtc_;
  std::shared_ptr<TransportProviderState> state_;
  lan::LanTimeouts timeouts_;
};

}  // namespace qv::transports
