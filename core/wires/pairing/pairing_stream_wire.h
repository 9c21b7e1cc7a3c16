// The pairing wire over a byte stream (a LAN TCP connection): one pairing line
// per line feed, a CR before the line feed dropped, at most 65,536 bytes
// before it. The read half and the write half have locks of their own, so a
// pump can wait for a line while a confirm or a cancel writes one.
//
// Lives on the stream's executor; every operation is a coroutine there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/raw_stream.h"
#include "core/wires/pairing/pairing_error.h"
#include "core/wires/pairing/pairing_messages.h"

namespace qv::wires::pairing {

inline constexpr std::size_t kPairingLineLimit = 65536;
inline constexpr std::size_t kPairingReadBuffer = 8192;

class PairingStreamWire {
 public:
  // `pending`: a line already read off the stream by whoever handed it over
  // (the first line the control listener peeked); it is read first.
  PairingStreamWire(std::unique_ptr<ports::RawStream> stream, std::optional<std::string> pending);
  ~PairingStreamWire();
  PairingStreamWire(const PairingStreamWire&) = delete;
  PairingStreamWire& operator=(const PairingStreamWire&) = delete;

  // The next message. Errors: Transport "nearby-pair recv: {}", "nearby-pair
  // stream closed by peer" (also after half a line); LineTooLong "nearby-pair
  // line too long"; Decode "nearby-pair line not utf-8: {}" and the line
  // codec's. One receive at a time.
  boost::asio::awaitable<PairingResult<NearbyPairingMessage>> recv();

  // Writes one message and a line feed, then flushes. Transport "nearby-pair
  // send: {}", "nearby-pair flush: {}".
  boost::asio::awaitable<PairingResult<void>> send(const NearbyPairingMessage& m);

  // As send, reporting nothing.
  boost::asio::awaitable<void> send_best_effort(const NearbyPairingMessage& m);

  ports::RawStream& stream() { return *stream_; }

 private:
  struct Locks;
  boost::asio::awaitable<PairingResult<std::string>> read_line();
  boost::asio::awaitable<PairingResult<void>> write_line(std::string line, bool best_effort);
  boost::asio::awaitable<void> write_line_quietly(std::string line);

  std::unique_ptr<ports::RawStream> stream_;
  std::unique_ptr<Locks> locks_;
  std::optional<std::string> pending_;
  std::array<std::uint8_t, kPairingReadBuffer> buf_{};
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
  std::string partial_;
};

}  // namespace qv::wires::pairing
