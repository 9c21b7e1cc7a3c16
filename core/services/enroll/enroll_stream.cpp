#include "core/services/enroll/enroll_stream.h"

#include <span>

#include "core/domain/utf8.h"
#include "core/platform/runtime/async_mutex.h"
#include "core/services/enroll/enroll_error.h"

namespace qv::enroll {

struct EnrollStream::Locks {
  AsyncMutex reader;
  AsyncMutex writer;
};

EnrollStream::EnrollStream(std::unique_ptr<ports::RawStream> stream)
    : stream_(std::move(stream)), locks_(std::make_unique<Locks>()) {}

EnrollStream::~EnrollStream() = default;

boost::asio::awaitable<Result<EnrollWireMessage>> EnrollStream::read_message() {
  auto guard = co_await locks_->reader.lock();
  std::string line;
  for (;;) {
    if (buf_pos_ == buf_len_) {
      auto n = co_await stream_->read_some(std::span<std::uint8_t>(buf_.data(), buf_.size()));
      if (!n) co_return enroll_fail(EnrollErrorKind::Io, "enroll recv: " + n.error().text);
      if (*n == 0) co_return enroll_fail(EnrollErrorKind::Io, "enroll stream closed by peer");
      buf_pos_ = 0;
      buf_len_ = *n;
    }
    const std::uint8_t b = buf_[buf_pos_++];
    if (b == '\n') break;
    if (line.size() >= kEnrollLineLimit) co_return enroll_fail(EnrollErrorKind::Malformed, "enroll line too long");
    line.push_back(char(b));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) {
    co_return enroll_fail(EnrollErrorKind::Malformed, "enroll line not utf-8: invalid utf-8 sequence");
  }
  auto m = decode_enroll_line(line);
  if (!m) co_return enroll_fail(EnrollErrorKind::Malformed, "enroll decode: " + m.error().text);
  co_return std::move(*m);
}

boost::asio::awaitable<Status> EnrollStream::write_text(std::string line) {
  auto guard = co_await locks_->writer.lock();
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  while (!rest.empty()) {
    auto n = co_await stream_->write_some(rest);
    if (!n) co_return enroll_fail(EnrollErrorKind::Io, "enroll send: " + n.error().text);
    if (*n == 0) co_return enroll_fail(EnrollErrorKind::Io, "enroll send: write zero");
    rest = rest.subspan(*n);
  }
  auto f = co_await stream_->flush();
  if (!f) co_return enroll_fail(EnrollErrorKind::Io, "enroll flush: " + f.error().text);
  co_return Status{};
}

// Not a coroutine: the line is encoded at the call, so the message need not
// outlive it.
boost::asio::awaitable<Status> write_enroll_line(EnrollStream& s, const EnrollWireMessage& m) {
  auto line = encode_enroll_line(m);
  if (!line) {
    return [](QvError e) -> boost::asio::awaitable<Status> { co_return std::unexpected(std::move(e)); }(
               std::move(line.error()));
  }
  line->push_back('\n');
  return s.write_text(std::move(*line));
}

boost::asio::awaitable<Result<EnrollWireMessage>> read_enroll_line(EnrollStream& s) { return s.read_message(); }

}  // namespace qv::enroll
