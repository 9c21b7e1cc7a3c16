// RawStream: a connected byte stream of any kind (an accepted or dialled TCP
// socket, a TLS connection over one, an AWDL lane) as the line and HTTP code
// above it sees it. One read and one write may be in flight at once (the two
// halves of the stream); two reads, or two writes, may not.
//
// Every operation is a coroutine on the stream's executor; none blocks a
// thread. A cancelled read or write (a select against a timer) throws
// operation_aborted as any Asio wait does; a cancelled read consumes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/platform/runtime/task_result.h"
#include "core/ports/transports/socket_addr.h"

namespace qv::ports {

// The kinds of I/O failure that callers tell apart.
enum class IoErrorKind : std::uint8_t {
  Other,
  TimedOut,       // a stall limit passed
  UnexpectedEof,  // the peer ended the stream where bytes were required
  WriteZero,      // a write accepted no byte
  Reset,          // the peer reset or aborted the connection
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;  // the system's or the step's own text ("data write stalled")
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind k, std::string text) {
  return std::unexpected<IoError>(IoError{k, std::move(text)});
}

}  // namespace qv::ports

namespace qv {

// A stream step that throws, where it leaves the runtime (with_timeout), is
// an Other failure of the step.
template <>
struct TaskFailureError<ports::IoError> {
  static ports::IoError make(std::string text) { return ports::IoError{ports::IoErrorKind::Other, std::move(text)}; }
};

}  // namespace qv

namespace qv::ports {

class RawStream {
 public:
  virtual ~RawStream() = default;

  // Reads what has arrived, at least one byte, into `into` (not empty); 0 means
  // the peer ended the stream.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
  // Writes some of `from` (not empty); the number written, at least 1.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) = 0;
  // Pushes out what the stream buffers itself; plain sockets have nothing.
  virtual boost::asio::awaitable<IoStatus> flush();
  // Ends the sending direction; the peer reads end of stream. Reading goes on.
  virtual boost::asio::awaitable<IoStatus> shutdown_send() = 0;

  virtual std::optional<SocketAddr> peer_addr() const { return std::nullopt; }
  virtual std::optional<SocketAddr> local_addr() const { return std::nullopt; }
  virtual boost::asio::any_io_executor executor() const = 0;
  // A socket probes a silent peer from `bound` (keep-alive, and
  // unacknowledged data given up after it); none: it stops. Streams that are
  // not sockets of their own ignore it.
  virtual void probe_silence(std::optional<std::chrono::milliseconds> bound) { (void)bound; }
};

// Writes all of `from` with write_some; a write of zero bytes is WriteZero.
boost::asio::awaitable<IoStatus> write_all(RawStream& s, std::span<const std::uint8_t> from);

}  // namespace qv::ports
