/*
 * Turns a byte stream into pairing messages and back. A receive takes the pending line first if
 * there is one; otherwise it collects bytes up to a line feed, checks them and hands them to the
 * line codec. A send encodes the message at once and writes it under the writer lock, then
 * flushes. Read position, buffer and partial line are members, so bytes read past one line feed
 * serve the next receive.
 */
#include "core/wires/pairing/pairing_stream_wire.h"

#include <span>

#include "core/domain/utf8.h"
#include "core/platform/runtime/async_mutex.h"
#include "core/wires/pairing/pairing_line_codec.h"

namespace qv::wires::pairing {

// Reading and writing use separate locks, so a receive waiting for bytes does not hold up a send.
struct PairingStreamWire::Locks {
  AsyncMutex reader;
  AsyncMutex writer;
};

PairingStreamWire::PairingStreamWire(std::unique_ptr<ports::RawStream> stream, std::optional<std::string> pending)
    : stream_(std::move(stream)), locks_(std::make_unique<Locks>()), pending_(std::move(pending)) {}

// Defined here because unique_ptr needs the complete Locks type to destroy it, and the header just
// declares that type.
PairingStreamWire::~PairingStreamWire() = default;

namespace detail_pairing_stream_wire {

PairingResult<NearbyPairingMessage> decode_line(std::string line) {
  // The empty check must come first, since back() on an empty string is undefined. One carriage
  // return is dropped; a second one stays and the codec refuses it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) {
    return pairing_fail(PairingErrorKind::Decode, "nearby-pair line not utf-8: invalid utf-8 sequence");
  }
  return nearby_pairing_line_codec(line);
}

}  // namespace detail_pairing_stream_wire

// The partial line lives in the wire, not in the frame: a receive raced against
// a timer and cancelled mid-line loses nothing, the next receive goes on.
boost::asio::awaitable<PairingResult<std::string>> PairingStreamWire::read_line() {
  for (;;) {
    while (buf_pos_ < buf_len_) {
      const std::uint8_t b = buf_[buf_pos_++];
      if (b == '\n') {
        std::string line = std::move(partial_);
        // A moved-from string has unspecified content, so the clear is what makes the next line
        // start empty.
        partial_.clear();
        co_return line;
      }
      // Tested after the line feed check, so 65,536 stored bytes followed by a line feed still
      // pass, while one more byte fails. A carriage return counts here, as it is dropped later.
      if (partial_.size() >= kPairingLineLimit) {
        partial_.clear();
        co_return pairing_fail(PairingErrorKind::LineTooLong, "nearby-pair line too long");
      }
      partial_.push_back(char(b));
    }
    auto n = co_await stream_->read_some(std::span<std::uint8_t>(buf_.data(), buf_.size()));
    if (!n) co_return pairing_fail(PairingErrorKind::Transport, "nearby-pair recv: " + n.error().text);
    if (*n == 0) {
      partial_.clear();
      co_return pairing_fail(PairingErrorKind::Transport, "nearby-pair stream closed by peer");
    }
    // Set after the read succeeds: until then position equals length, so an interrupted read
    // leaves no stale bytes to be taken as new.
    buf_pos_ = 0;
    buf_len_ = *n;
  }
}

boost::asio::awaitable<PairingResult<NearbyPairingMessage>> PairingStreamWire::recv() {
  if (pending_) {
    std::string line = std::move(*pending_);
    pending_.reset();
    // The same bound as in read_line: exactly 65,536 bytes pass.
    if (line.size() > kPairingLineLimit) co_return pairing_fail(PairingErrorKind::LineTooLong, "nearby-pair line too long");
    // A pending line came whole, without its line feed: a carriage return
    // at its end is part of the line, which the codec refuses.
    co_return nearby_pairing_line_codec(line);
  }
  // Held until the receive ends, because read_line changes the shared buffer and partial line
  // across suspensions.
  auto guard = co_await locks_->reader.lock();
  auto line = co_await read_line();
  if (!line) co_return std::unexpected(std::move(line.error()));
  co_return detail_pairing_stream_wire::decode_line(std::move(*line));
}

// The line is taken by value so that the coroutine owns the bytes its span points to. The lock
// covers the whole loop, which keeps two messages from mixing when the stream accepts a line in
// pieces.
boost::asio::awaitable<PairingResult<void>> PairingStreamWire::write_line(std::string line, bool best_effort) {
  auto guard = co_await locks_->writer.lock();
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  std::optional<PairingError> failed;
  while (!rest.empty()) {
    auto n = co_await stream_->write_some(rest);
    if (!n) {
      failed = PairingError{PairingErrorKind::Transport, "nearby-pair send: " + n.error().text};
      break;
    }
    // Without this stop, a stream that accepts nothing would keep the loop running, as the rest
    // would not shrink.
    if (*n == 0) {
      failed = PairingError{PairingErrorKind::Transport, "nearby-pair send: write zero"};
      break;
    }
    rest = rest.subspan(*n);
  }
  if (failed && !best_effort) co_return std::unexpected(std::move(*failed));
  auto f = co_await stream_->flush();
  if (!f && !best_effort) co_return pairing_fail(PairingErrorKind::Transport, "nearby-pair flush: " + f.error().text);
  co_return PairingResult<void>{};
}

// Not coroutines: the line is encoded at the call, so no message object has to
// live in a coroutine frame.
boost::asio::awaitable<PairingResult<void>> PairingStreamWire::send(const NearbyPairingMessage& m) {
  std::string line = encode_nearby_pairing_message(m);
  line.push_back('\n');
  return write_line(std::move(line), false);
}

boost::asio::awaitable<void> PairingStreamWire::send_best_effort(const NearbyPairingMessage& m) {
  std::string line = encode_nearby_pairing_message(m);
  line.push_back('\n');
  return write_line_quietly(std::move(line));
}

boost::asio::awaitable<void> PairingStreamWire::write_line_quietly(std::string line) {
  (void)co_await write_line(std::move(line), true);
}

}  // namespace qv::wires::pairing
