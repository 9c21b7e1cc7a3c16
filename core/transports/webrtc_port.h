// What the core calls of the WebRTC transport: the data channel
// "quorvane-data" negotiated on a session's own control line. The transport
// implements WebRtcTransportPort and the core session hands it to its
// TransportProvider; without one, every WebRTC operation fails with Transport
// "webrtc transport is not installed".
//
// The receive side answers an offer with open_webrtc_receiver and serves the
// channel through a WebrtcRecvHandler; the send side negotiates as Offerer
// (relay_backed_rung, webrtc_establish) and moves its files through the
// WebrtcLane that webrtc_data_path builds.
//
// Implementations are shared between tasks and must be thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/data_rung.h"
#include "core/transfer/prepare_body.h"
#include "core/platform/runtime/runtime_handle.h"
#include "core/wires/server_signal/relay_minter.h"
#include "core/wires/server_signal/turn_credential.h"

namespace qv::transports {

// Every bound of the WebRTC transport, with its defaults. Tests shorten them
// or step the transport's clock.
struct WebrtcTimings {
  // Negotiation and channel-open limits over a LAN or relayed line, and over a BLE line.
  std::chrono::milliseconds negotiation{20'000};
  std::chrono::milliseconds negotiation_ble{90'000};
  // How long a peer connection's close may take before it is abandoned.
  std::chrono::milliseconds close_limit{5'000};
  // The sender: a prepare's answer, the silence bound (a request's silence and
  // one chunk write), the watchdog's probe interval, a drain wait for buffer
  // room, its re-check period, each owed answer after a terminal stream-end,
  // and the slow-step notice.
  std::chrono::milliseconds prepare_answer{120'000};
  std::chrono::milliseconds silence{20'000};
  std::chrono::milliseconds probe_interval{5'000};
  std::chrono::milliseconds buffer_stall{60'000};
  std::chrono::milliseconds drain_recheck{50};
  std::chrono::milliseconds owed_answer_window{500};
  std::chrono::milliseconds slow_step{2'000};
  // The reflexive probe's wait for a server-reflexive or relay candidate.
  std::chrono::milliseconds reflexive_wait{5'000};
  // The receive side's completion: how long a session may go without progress.
  std::chrono::milliseconds receive_idle{120'000};
  // The data channel's buffered-amount-low threshold and the ceiling a sender
  // waits under before each chunk.
  std::uint64_t buffered_low = 8ull << 20;
  std::uint64_t buffered_ceiling = 16ull << 20;
  // The inbound message queue and the early remote candidate buffer.
  std::size_t inbound_queue = 64;
  std::size_t early_candidates = 64;
  // What an Answerer advertises at most: candidates, and host candidates among them.
  std::size_t answerer_candidates = 8;
  std::size_t answerer_hosts = 6;
  // The relay holds: how long a negotiation waits for its relay credential,
  // how long a negotiation refused for quota waits for another transfer's
  // release before its one second attempt, and how many holds the table keeps
  // before binding a new transfer evicts an Idle one.
  std::chrono::milliseconds relay_credential_wait{2'000};
  std::chrono::milliseconds relay_quota_wait{120'000};
  std::size_t relay_hold_rows = 64;

  // The negotiation (and channel-open) limit over a line with that BLE flag.
  std::chrono::milliseconds negotiation_limit(bool ble) const { return ble ? negotiation_ble : negotiation; }
};

// One ICE server entry as the WebRTC stack takes it.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

enum class IcePolicy : std::uint8_t { All, RelayOnly };

// Which TURN server a negotiation may use: the account server's credential,
// the configured servers, or none.
struct UseConfigured {};
struct DirectOnly {};
using RelayChoice = std::variant<wires::TurnCredential, UseConfigured, DirectOnly>;

// The STUN and TURN configuration of the process. A program installs one at
// start-up (install_ice_config in core/transports/webrtc/ice.h); a process that
// installs none reads the QV_WEBRTC_* variables at every negotiation.
struct IceConfig {
  std::optional<std::string> stun;       // comma-separated STUN URIs
  std::optional<std::string> turn;       // comma-separated TURN URIs
  std::optional<std::string> turn_user;
  std::optional<crypto::SecretBytes> turn_pass;
};

enum class WebrtcRole : std::uint8_t { Offerer = 0, Answerer = 1 };

// A refusal the receive side answers with: its text goes to the sender as is.
using RecvRefusal = std::string;
template <class T>
using RecvOutcome = std::expected<T, RecvRefusal>;

// What the data channel receiver calls for one answered session, one call at
// a time (each awaited before the next frame is read). Implemented by the
// receive paths over the session's in-band engine. Called on the core runtime.
class WebrtcRecvHandler {
 public:
  virtual ~WebrtcRecvHandler() = default;
  // The sender's prepare: the per-file upload tokens (file id text → token),
  // or why the prepare is refused. May wait for the user's consent.
  virtual boost::asio::awaitable<RecvOutcome<std::map<std::string, std::string>>> prepare(
      transfer::PrepareUploadBody body) = 0;
  // One upload's payload, or one whole sealed block frame of a stream with its
  // 4-byte length prefix. `bytes` stays valid until the call completes.
  virtual boost::asio::awaitable<RecvOutcome<void>> ingest(ports::FileId file, std::string token, std::uint64_t offset,
                                                           std::span<const std::uint8_t> bytes) = 0;
  // Whether this session takes streams (asked before each prepare).
  virtual bool offers_upload_stream() = 0;
  // Opens a stream for the file at `offset`: the file's block size, or a refusal.
  virtual boost::asio::awaitable<RecvOutcome<std::uint32_t>> begin_stream(ports::FileId file, std::string token,
                                                                          std::uint64_t offset) = 0;
  // The file's stream begun by begin_stream is no longer in flight: its end
  // came, or the channel went with the stream still open. Called once per
  // admitted stream, so a file whose stream ended takes one again, over this
  // channel or another carrier.
  virtual void stream_release(ports::FileId file) = 0;
};

// The answered side of one session: the peer connection and the reader that
// serves its channel. Dropping the handle aborts the reader and leaves the
// peer connection to its other owners; close also closes it.
class WebrtcReceiverHandle {
 public:
  virtual ~WebrtcReceiverHandle() = default;
  // Aborts the reader and closes the peer connection, abandoning a close that
  // takes longer than WebrtcTimings::close_limit. Never fails.
  virtual boost::asio::awaitable<void> close() = 0;
  // Upload frames and stream-begin frames received so far.
  virtual std::uint64_t per_block() const = 0;
  virtual std::uint64_t stream_arms() const = 0;
};

// The send side's data lane over an open channel: a DataPath ("server-p2p")
// whose requests are data channel frames. upload_stream answers true once the
// receiver confirmed the stream's end, false when the channel drained but the
// answer never came (the sender's file verdict decides then).
class WebrtcLane : public ports::DataPath {
 public:
  // Sends one request's frames in order (one frame, or the pieces of a
  // prepare too long for one message, each waiting for room under the
  // buffered ceiling) and waits up to `timeout` for its one answer frame (the
  // whole message, kind byte first). With `watchdog` a channel whose sent
  // data stops leaving for WebrtcTimings::silence fails the request first.
  // Transport errors: "webrtc send: {}", "webrtc channel closed", "webrtc
  // response timed out", "webrtc ice failed", the silence text, a stall of
  // the buffer.
  virtual boost::asio::awaitable<Result<crypto::Bytes>> webrtc_request(std::vector<crypto::Bytes> frames,
                                                                       std::chrono::milliseconds timeout,
                                                                       bool watchdog) = 0;
  // The prepare's answer bound (WebrtcTimings::prepare_answer).
  virtual std::chrono::milliseconds prepare_timeout() const = 0;
};

// A sender's prepare over a lane: builds the body, sends it with
// webrtc_request and reads the answer. The transport's owner supplies it (the
// nearby paths own the prepare's texts); the lane's prepare_upload calls it.
using WebrtcSenderPrepare = std::function<boost::asio::awaitable<ports::DataResult<ports::PrepareUploadReply>>(
    WebrtcLane& lane, ports::SessionId session, ports::SessionPubKey session_pub_key,
    std::vector<transfer::FileMeta> files)>;

// The WebRTC transport's own types; only it looks inside.
struct OpenedWebRtcPath;     // an established peer connection with its open channel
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

// The shared state of a transport provider, which the WebRTC rungs also hold
// (the relay holds of the sessions live behind the port).
struct TransportProviderState;

class WebRtcTransportPort {
 public:
  virtual ~WebRtcTransportPort() = default;

  // The receive side: answers the "webrtc-offer" read from `line` for
  // `session` as Answerer (STUN servers only, the configured policy), then
  // serves the channel through `handler` until the handle is closed or
  // dropped. Fails with the negotiation's error ("no data path (webrtc): ...");
  // nothing is left running then. The line is never closed here.
  virtual boost::asio::awaitable<Result<std::shared_ptr<WebrtcReceiverHandle>>> open_webrtc_receiver(
      std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
      std::shared_ptr<WebrtcRecvHandler> handler) = 0;

  // The send side's negotiation over the session's control line as Offerer,
  // with the configured TURN servers and policy (one attempt).
  virtual boost::asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> relay_backed_rung(
      std::shared_ptr<TransportProviderState> state, std::shared_ptr<ports::ControlTransport> line,
      ports::SessionId session) = 0;
  // The session's relay credential, or none when it did not come in time.
  virtual boost::asio::awaitable<std::optional<std::shared_ptr<RelayCredential>>> await_relay_credential(
      std::shared_ptr<TransportProviderState> state, ports::SessionId session) = 0;
  // The ICE servers of a negotiation: the configured STUN ones, then the
  // credential's TURN entry or the configured one.
  virtual std::vector<IceServer> turn_servers_from_env(const std::optional<std::shared_ptr<RelayCredential>>& cred) = 0;
  // Negotiates and opens the data channel as Offerer (relay-only when asked).
  virtual boost::asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> webrtc_establish(
      std::vector<IceServer> servers, std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
      bool relay_only) = 0;
  // Reports a failed relay rebuild to the session's relay hold.
  virtual void relay_hold_event(std::shared_ptr<TransportProviderState> state, ports::SessionId session) = 0;
  // The sender's lane over a state made by new_rung_state.
  virtual std::shared_ptr<WebrtcLane> webrtc_data_path(WebRtcRungState state) = 0;

  // The address this device shows for a server-p2p path ("server-p2p", the
  // address), cached per LAN address; none when nothing was gathered in time.
  virtual boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> reflexive_cache() = 0;
  // The same pair without gathering anything, for the candidates a pick
  // exchanges before it knows whether the server path is taken: the cached
  // probe's address for the current LAN address, else this device's LAN IPv4
  // address (what a probe without STUN finds). None when the WebRTC stack is
  // missing. Never starts ICE; the first call may initialise the stack.
  virtual std::optional<std::pair<std::string, std::string>> server_candidate() = 0;

  // The selected candidate pair of the session's last opened data path, its
  // local and remote candidate types joined by "/" ("host/host",
  // "relay/host"); none when no path of the session was opened here lately.
  virtual std::optional<std::string> selected_pair_text(ports::SessionId session) const {
    (void)session;
    return std::nullopt;
  }

  // The relay holds: the minter of the device's relay credentials and the
  // runtime its tasks run on (a null minter removes both), then the session
  // operations.
  virtual void install_relay_minter(std::shared_ptr<wires::RelayMinter> minter, RuntimeHandle runtime) {
    (void)minter;
    (void)runtime;
  }
  virtual void relay_hold_bind(ports::SessionId session, std::array<std::uint8_t, 16> transfer_key,
                               std::uint64_t bytes) = 0;
  virtual void relay_hold_request_early(ports::SessionId session, bool candidate) = 0;
  virtual void relay_hold_set_bytes(ports::SessionId session, std::uint64_t bytes) = 0;
  virtual void relay_hold_end(ports::SessionId session) = 0;
};

// The failure of every WebRTC operation without a port.
QvError webrtc_not_installed();

}  // namespace qv::transports
