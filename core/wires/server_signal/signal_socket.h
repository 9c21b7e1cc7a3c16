// One WebSocket connection of the signalling client, over TCP or TLS, with
// its transport hidden from the header (the WebSocket stream lives in
// signal_socket.cpp alone).
//
// Every operation runs on the connection's own executor, whichever executor
// awaits it, so a writer on any task and the one reader never race. One read
// and one write may be pending at once; writes are serialised by the caller.
// The stream answers a Ping with a Pong carrying the same bytes by itself
// while a read is pending; every control frame that arrives is counted
// (control_frames_seen), so the reader knows the connection is alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/wires/server_signal/signal_url.h"

namespace qv::wires {

struct SignalMessage {
  enum class Kind : std::uint8_t { Text, Binary, Closed };
  Kind kind = Kind::Text;
  std::string bytes;
};

class SignalSocket {
 public:
  struct Impl;
  explicit SignalSocket(std::shared_ptr<Impl> impl);
  ~SignalSocket();
  SignalSocket(const SignalSocket&) = delete;
  SignalSocket& operator=(const SignalSocket&) = delete;

  // TCP to the target (each resolved address in turn), TLS for wss with the
  // host checked against the system's trust and the HTTP clients' extra CA
  // file, then the opening handshake with Host set to the target's
  // authority. Fails with the client's error text alone (the caller names
  // the URL). The connection runs on `ex`.
  static boost::asio::awaitable<Result<std::shared_ptr<SignalSocket>>> dial(boost::asio::any_io_executor ex,
                                                                            SignalDialTarget target);

  // The next data message, or Closed for a Close message or the end of the
  // stream; a stream error is Transport with its text.
  boost::asio::awaitable<Result<SignalMessage>> read();
  // One text message, flushed. Transport with the client's text on failure.
  boost::asio::awaitable<Status> write_text(std::string text);
  boost::asio::awaitable<Status> ping();
  // Closes the transport at once without a Close message: a pending read or
  // write ends with an error. Safe from any thread, any number of times.
  void abort();

  // Control frames (Ping, Pong) received so far.
  std::uint64_t control_frames_seen() const { return control_seen_->load(); }

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<std::atomic<std::uint64_t>> control_seen_;
};

}  // namespace qv::wires
