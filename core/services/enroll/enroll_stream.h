// The enroll stream: the joiner's TCP connection to an add-device offer,
// carrying one enrollment line per line feed (a CR before it dropped, at most
// 262,144 bytes before it). The read half and the write half have locks of
// their own, so one task may wait for a line while another writes.
//
// Lives on the stream's executor; every operation is a coroutine there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/raw_stream.h"
#include "core/services/enroll/enroll_lines.h"

namespace qv::enroll {

inline constexpr std::size_t kEnrollLineLimit = 262144;
inline constexpr std::size_t kEnrollReadBuffer = 8192;

class EnrollStream {
 public:
  explicit EnrollStream(std::unique_ptr<ports::RawStream> stream);
  ~EnrollStream();
  EnrollStream(const EnrollStream&) = delete;
  EnrollStream& operator=(const EnrollStream&) = delete;

  ports::RawStream& stream() { return *stream_; }

 private:
  friend boost::asio::awaitable<Status> write_enroll_line(EnrollStream& s, const EnrollWireMessage& m);
  friend boost::asio::awaitable<Result<EnrollWireMessage>> read_enroll_line(EnrollStream& s);
  boost::asio::awaitable<Status> write_text(std::string line);
  boost::asio::awaitable<Result<EnrollWireMessage>> read_message();

  struct Locks;
  std::unique_ptr<ports::RawStream> stream_;
  std::unique_ptr<Locks> locks_;
  std::array<std::uint8_t, kEnrollReadBuffer> buf_{};
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
};

// Writes the line and a line feed, then flushes. Internal "enroll encode: {}";
// Io "enroll send: {}", "enroll flush: {}".
boost::asio::awaitable<Status> write_enroll_line(EnrollStream& s, const EnrollWireMessage& m);

// The next line's message. Io "enroll recv: {}", "enroll stream closed by
// peer" (a half line is dropped); Malformed "enroll line too long", "enroll
// line not utf-8: {}", "enroll decode: {}" (an empty line among them). A line
// that fails is consumed.
boost::asio::awaitable<Result<EnrollWireMessage>> read_enroll_line(EnrollStream& s);

}  // namespace qv::enroll
