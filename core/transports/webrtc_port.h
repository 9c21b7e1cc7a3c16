// What the data rungs and the transport provider call of the WebRTC
// transport. The WebRTC transport implements this port and the core session
// hands it to its TransportProvider; without one, every WebRTC operation
// fails with Transport "webrtc transport is not installed".
//
// Implementations are shared between tasks and must be thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/data_rung.h"

namespace qv::transports {

// The WebRTC transport's own types; only it looks inside.
struct OpenedWebRtcPath;     // the six parts of a negotiated data path
struct SignalingHandle;      // the channel a session's negotiation runs through
struct RelayCredential;      // a TURN credential the server minted for a session
struct WebRtcPathCell {};    // the state a WebRTC path's tasks share

// The state every WebRTC data path starts with.
struct WebRtcRungState {
  std::shared_ptr<OpenedWebRtcPath> path;
  std::array<std::uint64_t, 4> counters{};  // per-path bookkeeping, all zero
  std::optional<std::string> mode;          // empty
  std::shared_ptr<WebRtcPathCell> cell;     // new and empty
  std::chrono::nanoseconds answer_limit{};
  std::chrono::seconds prepare_answer_limit{120};  // how long a prepare waits for the receiver's answer
  std::chrono::seconds stall_limit{20};            // a chunk write, a drain, or silence while waiting
  std::chrono::seconds keep_alive{5};              // empty kind-8 frames while an answer is awaited
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class IcePolicy : std::uint8_t { All, RelayOnly };

// The shared state of a transport provider, which the WebRTC rungs also hold
// (the relay holds of the sessions live behind the port).
struct TransportProviderState;

class WebRtcTransportPort {
 public:
  virtual ~WebRtcTransportPort() = default;

  // Negotiates the session's data path over the signalling server, with the
  // session's relay credential when one is held.
  virtual boost::asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> relay_backed_rung(
      std::shared_ptr<TransportProviderState> state, std::shared_ptr<SignalingHandle> signaling,
      ports::SessionId session) = 0;
  // The session's relay credential, or none when it did not come in time.
  virtual boost::asio::awaitable<std::optional<std::shared_ptr<RelayCredential>>> await_relay_credential(
      std::shared_ptr<TransportProviderState> state, ports::SessionId session) = 0;
  // The ICE servers: the configured STUN and TURN ones and the credential's.
  virtual std::vector<IceServer> turn_servers_from_env(const std::optional<std::shared_ptr<RelayCredential>>& cred) = 0;
  // Negotiates and opens the data channel.
  virtual boost::asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> webrtc_establish(
      std::vector<IceServer> servers, std::shared_ptr<SignalingHandle> signaling, ports::SessionId session) = 0;
  // Reports a failed relay rebuild to the session's relay hold.
  virtual void relay_hold_event(std::shared_ptr<TransportProviderState> state, ports::SessionId session) = 0;
  // The WebRTC DataPath over a state made by new_rung_state.
  virtual std::shared_ptr<ports::DataPath> webrtc_data_path(WebRtcRungState state) = 0;

  // The receiver endpoint and the peer-connection tasks; they run when awaited.
  virtual boost::asio::awaitable<Status> webrtc_receiver_task(std::shared_ptr<SignalingHandle> signaling,
                                                              ports::SessionId session, std::string peer_device_id,
                                                              std::string transfer_id,
                                                              std::chrono::nanoseconds answer_limit) = 0;
  virtual boost::asio::awaitable<Status> webrtc_peer_task() = 0;

  // The relay holds (the last four provider operations).
  virtual void relay_hold_bind(ports::SessionId session, std::array<std::uint8_t, 16> transfer_key,
                               std::uint64_t bytes) = 0;
  virtual void relay_hold_request_early(ports::SessionId session, bool candidate) = 0;
  virtual void relay_hold_set_bytes(ports::SessionId session, std::uint64_t bytes) = 0;
  virtual void relay_hold_end(ports::SessionId session) = 0;
};

// The failure of every WebRTC operation without a port.
QvError webrtc_not_installed();

}  // namespace qv::transports
