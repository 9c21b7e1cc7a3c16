// What the path pick asks of the WebRTC transport: whether the environment
// forces the server path or relay-only ICE, the early relay credential request
// while server-p2p is a candidate, and this device's server candidate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/named_mutex.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::transports {
class TransportProvider;
}

namespace qv::sessions::guidance {

class WebrtcPickHandle {
 public:
  virtual ~WebrtcPickHandle() = default;
  // QV_FORCE_WEBRTC is switched on.
  virtual bool webrtc_forced() const = 0;
  // ICE is relay only (QV_FORCE_RELAY is switched on).
  virtual bool webrtc_relay_only() const = 0;
  // Asks for (on) or withdraws (off) a relay credential for the session
  // before the server-p2p lane is chosen. Never fails.
  virtual void request_relay_early(const std::string& session_id, bool on) = 0;
  // This device's server-p2p candidate, or none.
  virtual boost::asio::awaitable<std::optional<wires::Candidate>> gather_server_candidate() = 0;
};

// The handle while no WebRTC transport is built: the switches read the
// environment at each call by the transport provider's rule, early requests
// are only recorded, and the server candidate is the one given (none unless a
// test gives one).
class EnvWebrtcPickHandle : public WebrtcPickHandle {
 public:
  explicit EnvWebrtcPickHandle(std::optional<wires::Candidate> server_candidate = std::nullopt)
      : server_candidate_(std::move(server_candidate)) {}

  bool webrtc_forced() const override;
  bool webrtc_relay_only() const override;
  void request_relay_early(const std::string& session_id, bool on) override;
  boost::asio::awaitable<std::optional<wires::Candidate>> gather_server_candidate() override;

  struct EarlyRequest {
    std::string session_id;
    bool on = false;
    bool operator==(const EarlyRequest&) const = default;
  };
  // Every request_relay_early call, in order.
  std::vector<EarlyRequest> early_requests() const;

 protected:
  void record_early_request(const std::string& session_id, bool on);

 private:
  std::optional<wires::Candidate> server_candidate_;
  NamedMutex<std::vector<EarlyRequest>> requests_{"webrtc pick requests lock"};
};

// The handle over the core's transport provider: its switches, and the
// server candidate of its WebRTC transport (none without a transport), taken
// without gathering so that a send starts ICE only once the pick chose the
// server path. Early relay requests go to its relay holds.
class TransportWebrtcPickHandle final : public EnvWebrtcPickHandle {
 public:
  explicit TransportWebrtcPickHandle(std::shared_ptr<transports::TransportProvider> transports)
      : transports_(std::move(transports)) {}
  bool webrtc_forced() const override;
  bool webrtc_relay_only() const override;
  // Recorded, and handed to the transport's relay holds.
  void request_relay_early(const std::string& session_id, bool on) override;
  boost::asio::awaitable<std::optional<wires::Candidate>> gather_server_candidate() override;

 private:
  std::shared_ptr<transports::TransportProvider> transports_;
};

// Withdraws the early relay request when it goes out of scope, unless kept:
// every end of a pick but the server path (a dropped pick included) must give
// the credential back.
class EarlyRelayRequest {
 public:
  EarlyRelayRequest() = default;
  EarlyRelayRequest(WebrtcPickHandle& webrtc, std::string session_id);
  EarlyRelayRequest(EarlyRelayRequest&& o) noexcept;
  EarlyRelayRequest& operator=(EarlyRelayRequest&& o) noexcept;
  EarlyRelayRequest(const EarlyRelayRequest&) = delete;
  EarlyRelayRequest& operator=(const EarlyRelayRequest&) = delete;
  ~EarlyRelayRequest();

  bool active() const { return webrtc_ != nullptr; }
  // The server path won: the WebRTC rung the ladder opens next uses the request.
  void keep() { webrtc_ = nullptr; }

 private:
  void withdraw();
  WebrtcPickHandle* webrtc_ = nullptr;
  std::string session_id_;
};

}  // namespace qv::sessions::guidance
