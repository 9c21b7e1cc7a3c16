// The WebRTC stack as the transport sees it: a peer connection with one data
// channel. gst/ implements it over webrtcbin; tests script their own. Nothing
// here names the stack.
//
// The stack calls the handlers on its own threads, possibly at the same time;
// a handler only fills its slots or posts onto the core runtime, and never
// blocks except the message handler, which may wait for room in its queue.
// Handlers are set before the connection starts negotiating.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/transports/webrtc_port.h"
#include "core/wires/control/sync_messages.h"

namespace qv::transports::webrtc {

// The label of the one channel every connection opens.
inline constexpr std::string_view kDataChannelLabel = "quorvane-data";

// ICE connection states as the stack names them; Unspecified before the first report.
enum class IceConnState : std::uint8_t { Unspecified, New, Checking, Connected, Completed, Failed, Disconnected, Closed };
enum class IceGatherState : std::uint8_t { New, Gathering, Complete };
enum class PcState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };

std::string_view ice_conn_state_name(IceConnState s);  // "new", "checking", ... "unspecified"
std::string_view ice_gather_state_name(IceGatherState s);
std::string_view pc_state_name(PcState s);

// One trickled candidate in the stack's form ("candidate:..." line, media
// id, media line index, user name fragment), as "webrtc-ice" carries it.
using IceCandidate = wires::IceCandidate;

// The selected pair's two ends: type ("host", "srflx", ...), address, protocol.
struct PairEnd {
  std::string type;
  std::string address;
  std::string protocol;
};
struct SelectedPair {
  PairEnd local;
  PairEnd remote;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual bool is_open() const = 0;
  // Queues one binary message. Fails when the channel is not open or the
  // stack refuses it ("webrtc: ..." texts of the stack).
  virtual Status send(crypto::ByteView message) = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  virtual void set_buffered_amount_low_threshold(std::uint64_t bytes) = 0;
  virtual void close() = 0;

  // Handlers; each replaces the one before. on_message gets every message's
  // bytes (text messages as their bytes) and may block for room.
  virtual void on_message(std::function<void(crypto::Bytes)> fn) = 0;
  // Runs at once when the channel is already open.
  virtual void on_open(std::function<void()> fn) = 0;
  virtual void on_close(std::function<void()> fn) = 0;
  virtual void on_buffered_amount_low(std::function<void()> fn) = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Handlers of the connection. A local candidate of none ends gathering.
  virtual void on_local_candidate(std::function<void(std::optional<IceCandidate>)> fn) = 0;
  virtual void on_ice_connection_state(std::function<void(IceConnState)> fn) = 0;
  virtual void on_ice_gathering_state(std::function<void(IceGatherState)> fn) = 0;
  virtual void on_connection_state(std::function<void(PcState)> fn) = 0;
  virtual void on_selected_pair(std::function<void(SelectedPair)> fn) = 0;
  // A channel the peer announced.
  virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;

  // The system's channel: ordered, fully reliable, negotiated in band.
  virtual Result<std::shared_ptr<DataChannel>> create_data_channel(std::string_view label) = 0;
  // Descriptions are SDP texts; errors are Transport "webrtc: {stack's text}".
  virtual boost::asio::awaitable<Result<std::string>> create_offer() = 0;
  virtual boost::asio::awaitable<Result<std::string>> create_answer() = 0;
  virtual boost::asio::awaitable<Status> set_local_description(bool offer, std::string sdp) = 0;
  virtual boost::asio::awaitable<Status> set_remote_description(bool offer, std::string sdp) = 0;
  virtual Status add_ice_candidate(const IceCandidate& c) = 0;
  // Ends the connection. May block (the stack's close can hang): the caller
  // runs it on a thread of its own.
  virtual void close_blocking() = 0;
  // The candidate pair ICE selected, read now; none before one is selected
  // or where the stack cannot say.
  virtual std::optional<SelectedPair> selected_pair() const { return std::nullopt; }
};

// Builds a connection with these servers and policy. The gathering filters
// (interfaces, address scopes, loopback only without STUN) are the
// implementation's; relay-only without a TURN server is refused before.
using PeerFactory =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>>(std::vector<IceServer>, bool relay_only)>;

}  // namespace qv::transports::webrtc
