// The LAN control line: ControlMessage lines over a plain TCP connection (or
// any other RawStream handed in), one message per line (control_line_format.h).
//
// `LanControlDialer` dials out; `LanControlNet` reads or writes the first line
// of a raw stream, wraps a raw stream into a control line and binds a
// listener. Both are small value objects the core session keeps; they carry
// only the time bounds.
//
// Error texts are fixed (the peers' logs and the front end read them):
// Transport for connection, I/O and closure failures, Protocol for a malformed
// line. All coroutines run on the caller's executor; nothing blocks a thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/raw_stream.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/transports/lan/lan_names.h"

namespace qv::lan {

using ports::SocketEndpoint;

// A connected TCP stream together with its pin record: the descriptor the
// network binder must be told about (NetBinder::unpin) when the stream closes,
// when the dial pinned it. Accepted streams carry none. Closing (destroying)
// it reports the pin record first, then closes the socket. Flush completes at
// once; shutdown_send shuts down the sending direction.
class DialedStream final : public ports::RawStream {
 public:
  struct State;  // the socket; see tcp_stream_internal.h
  explicit DialedStream(std::unique_ptr<State> state);
  ~DialedStream() override;

  boost::asio::awaitable<ports::IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<ports::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) override;
  boost::asio::awaitable<ports::IoStatus> shutdown_send() override;
  std::optional<ports::SocketAddr> peer_addr() const override;
  std::optional<ports::SocketAddr> local_addr() const override;
  boost::asio::any_io_executor executor() const override;

  // The socket layer's form of local_addr().
  std::optional<SocketEndpoint> local_endpoint() const;
  std::optional<int> pin_record() const;
  // Switches TCP no-delay on; a failure is ignored.
  void set_no_delay();
  // With a bound: keep-alive probes after that much silence, and the
  // connection given up once a probe or sent data stays unanswered for it;
  // none: the system's own behaviour again. Failures are ignored.
  void probe_silence(std::optional<std::chrono::milliseconds> bound) override;
  // The peer's TCP acknowledged something (data, a keep-alive or a window
  // probe) within `bound`; false when the socket cannot say.
  bool peer_answered_within(std::chrono::milliseconds bound) const;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The LAN implementation of ControlTransport. One receive and one send may
// run at once (separate halves, separate locks); concurrent receives each get
// whole lines, concurrent sends never interleave: sends that meet a write in
// progress go out together, in the order sent, in the next write. A receive cancelled while it
// waits for bytes loses nothing: the line read so far stays in the line's
// reader state and the next receive continues it.
//
// After an error (end of stream, an over-long line) every later receive fails
// again the same way; callers drop the line. The line owns its stream, which
// closes when the line and every pending operation are gone.
class LanControlLine final : public ports::ControlTransport {
 public:
  // `pending` is a first line already read from the stream (peek_control_line):
  // the first receive decodes and returns it before reading on.
  LanControlLine(std::unique_ptr<ports::RawStream> stream, std::optional<std::string> pending,
                 std::optional<SocketEndpoint> peer, std::optional<SocketEndpoint> local, LanTimeouts timeouts = {});
  ~LanControlLine() override;

  // The line is not sealed, so a kind that only travels sealed
  // (plaintext_kinds.h: "peer-wifi-creds") is refused with InvalidArgument
  // "control send: {kind} refused on an unsealed control line", nothing
  // written. Fails else with the codec's encode error (nothing written),
  // Transport "control send: {}" or "control flush: {}".
  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  // The next message of a known kind; lines of kinds this build does not know
  // are skipped with a debug line. Fails with Transport "control recv: {}",
  // "control stream closed mid-message (no newline)", "control stream closed
  // by peer", Protocol "control line not utf-8: {}", "control line exceeds
  // 262144 bytes before newline", the codec's decode error, or Protocol
  // "control recv: {kind} refused on an unsealed control line" for a line of
  // a kind that only travels sealed (the line is dropped; the next receive
  // reads on after it).
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;

  bool is_ble() const override { return false; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return true; }
  std::optional<ports::SocketAddr> local_addr() const override { return local_; }
  std::optional<ports::SocketAddr> peer_addr() const override { return peer_; }
  // The line closes when its peer goes away.
  bool is_direct() const override { return true; }
  // Waits at most the close bound for a send in progress, then flushes the
  // stream; errors are ignored.
  boost::asio::awaitable<void> flush() override;
  // The socket probes from the timeouts' silent_carrier bound while
  // `probing`; a probe left unanswered ends a waiting receive with Transport
  // "control recv: {}". Only a change reaches the socket.
  void probe_silent_peer(bool probing) override;

  // Half-closes: within the close bound, waits for the writer (queuing behind
  // a send in progress) and shuts down the sending direction, so the peer
  // reads end of stream. Receiving stays possible. Never fails.
  boost::asio::awaitable<void> close();

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
  std::optional<ports::SocketAddr> peer_;
  std::optional<ports::SocketAddr> local_;
};

// The first line of a new connection, read one byte per read so that nothing
// after its line feed is consumed and the stream can be wrapped afterwards.
// Not decoded. Fails with Transport "control peek recv: {}", "control stream
// closed before first line", Protocol "control line not utf-8: {}" or "control
// line exceeds 262144 bytes before newline".
boost::asio::awaitable<Result<std::string>> peek_control_line(ports::RawStream& stream);

// Writes `line` and a line feed; no flush. Transport "control line write: {}".
boost::asio::awaitable<Status> write_control_line(ports::RawStream& stream, std::string line);

// A control line over `stream` with the given pending first line and peer
// address and no local address.
std::unique_ptr<LanControlLine> wrap_control_stream(std::unique_ptr<ports::RawStream> stream,
                                                    std::optional<std::string> pending, std::optional<SocketEndpoint> peer,
                                                    LanTimeouts timeouts = {});

// Connects to `addr` within the connect bound, through the network binder
// when one pins sockets, and writes the AWDL dial token registered for `addr`
// (16 raw bytes) before anything else. Transport "connect control {addr}: {}",
// "connect control {addr}: no answer within {n}s", "connect control {addr}:
// dial token: {}".
boost::asio::awaitable<Result<std::unique_ptr<DialedStream>>> control_dial(SocketEndpoint addr, LanTimeouts timeouts = {});

// What accept_control_stream gives.
struct AcceptedControlStream {
  SocketEndpoint peer;
  std::unique_ptr<DialedStream> stream;
  std::optional<SocketEndpoint> local;
};

// A bound LAN control listener. Accepts run on the listener's executor; one at
// a time.
class ControlListener {
 public:
  struct State;
  ControlListener(std::unique_ptr<State> state, LanTimeouts timeouts);
  ~ControlListener();

  // Transport "control local_addr: {}".
  Result<SocketEndpoint> local_addr() const;
  // The next connection as a control line (no addresses inside) and the
  // peer's address. Transport "accept control: {}".
  boost::asio::awaitable<Result<std::pair<std::unique_ptr<LanControlLine>, SocketEndpoint>>> accept_control_transport();
  // The next connection as a raw stream. Transport "accept control: {}".
  boost::asio::awaitable<Result<AcceptedControlStream>> accept_control_stream();

 private:
  std::unique_ptr<State> state_;
  LanTimeouts timeouts_;
};

// Binds a TCP listener to `addr` (address reuse on). Transport "bind control
// {addr}: {}".
Result<std::unique_ptr<ControlListener>> bind_control_listener(boost::asio::any_io_executor ex, SocketEndpoint addr,
                                                               LanTimeouts timeouts = {});

// Dials control lines out.
class LanControlDialer {
 public:
  explicit LanControlDialer(LanTimeouts timeouts = {}) : timeouts_(timeouts) {}
  // A control line with no peer address and the socket's own address as its
  // local address.
  boost::asio::awaitable<Result<std::unique_ptr<LanControlLine>>> dial_control_transport(SocketEndpoint addr) const;
  // The raw dialled stream.
  boost::asio::awaitable<Result<std::unique_ptr<DialedStream>>> dial_control_stream(SocketEndpoint addr) const;

 private:
  LanTimeouts timeouts_;
};

// First lines, wrapping and binding.
class LanControlNet {
 public:
  explicit LanControlNet(LanTimeouts timeouts = {}) : timeouts_(timeouts) {}
  boost::asio::awaitable<Result<std::string>> peek_control_line(ports::RawStream& stream) const {
    return lan::peek_control_line(stream);
  }
  boost::asio::awaitable<Status> write_control_line(ports::RawStream& stream, std::string line) const {
    return lan::write_control_line(stream, std::move(line));
  }
  std::unique_ptr<LanControlLine> wrap_control_stream(std::unique_ptr<ports::RawStream> stream,
                                                      std::optional<std::string> pending,
                                                      std::optional<SocketEndpoint> peer) const {
    return lan::wrap_control_stream(std::move(stream), std::move(pending), peer, timeouts_);
  }
  Result<std::unique_ptr<ControlListener>> bind(boost::asio::any_io_executor ex, SocketEndpoint addr) const {
    return bind_control_listener(std::move(ex), addr, timeouts_);
  }

 private:
  LanTimeouts timeouts_;
};

// "127.0.0.1:53318" or "[::1]:53318".
std::string socket_addr_text(const SocketEndpoint& addr);
// A bound in seconds as the failure texts write it: "5", or "0.05".
std::string bound_seconds_text(std::chrono::milliseconds bound);

}  // namespace qv::lan
