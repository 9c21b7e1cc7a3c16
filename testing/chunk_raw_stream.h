// A RawStream for tests and fuzz targets of line readers: it hands out its
// scripted chunks one read at a time (a read takes at most one chunk; an
// empty chunk is a read error "connection reset"), then end of stream, and
// keeps what is written (or refuses writes with "connection reset").
//
// One coroutine at a time; lives on the executor it is given.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/raw_stream.h"

namespace qv::testing {

class ChunkRawStream final : public ports::RawStream {
 public:
  ChunkRawStream(boost::asio::any_io_executor ex, std::deque<std::string> reads)
      : ex_(std::move(ex)), reads_(std::move(reads)) {}

  // `bytes` cut into reads of `piece` bytes (at least 1).
  static std::deque<std::string> pieces(std::string_view bytes, std::size_t piece) {
    std::deque<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) out.emplace_back(bytes.substr(at, piece));
    return out;
  }

  boost::asio::awaitable<ports::IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (reads_.empty()) co_return std::size_t{0};
    std::string& chunk = reads_.front();
    if (chunk.empty()) {
      reads_.pop_front();
      co_return ports::io_fail(ports::IoErrorKind::Reset, "connection reset");
    }
    const std::size_t n = std::min(chunk.size(), into.size());
    std::memcpy(into.data(), chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) reads_.pop_front();
    co_return n;
  }
  boost::asio::awaitable<ports::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    if (fail_writes) co_return ports::io_fail(ports::IoErrorKind::Reset, "connection reset");
    written->append(reinterpret_cast<const char*>(from.data()), from.size());
    co_return from.size();
  }
  boost::asio::awaitable<ports::IoStatus> shutdown_send() override { co_return ports::IoStatus{}; }
  boost::asio::any_io_executor executor() const override { return ex_; }

  std::shared_ptr<std::string> written = std::make_shared<std::string>();
  bool fail_writes = false;

 private:
  boost::asio::any_io_executor ex_;
  std::deque<std::string> reads_;
};

}  // namespace qv::testing
