// PlatformStream: a frame-oriented byte pipe the platform hands the core (an
// AWDL peer link). The core writes whole frames through the platform's sink
// and reads whole frames from an inbound queue the platform fills.
//
//   platform side: stream->offer_frame(bytes) without waiting (a full or
//                  closed queue is a dropped frame), or co_await
//                  deliver_frame(bytes) to wait for room; end_inbound() once
//                  the link is gone
//   core side:     co_await write_frame(bytes); co_await read_frame()
//
// Thread-safe. close() (take_platform_stream) drops the inbound queue and
// calls the sink's close; the platform then drops its link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/runtime/bounded_async_queue.h"

namespace qv::ports {

using PlatformFrame = std::vector<std::uint8_t>;

// Implemented by the platform's link.
class PlatformStreamSink {
 public:
  virtual ~PlatformStreamSink() = default;
  // Sends one frame whole. Completes when the platform took it; fails with a
  // Transport error once the link is gone.
  virtual boost::asio::awaitable<Status> send(PlatformFrame frame) = 0;
  // The core is done with the link. May be called more than once.
  virtual void close() = 0;
};

class PlatformStream {
 public:
  // Frames the inbound queue holds before the platform must drop or wait.
  static constexpr std::size_t kInboundFrames = 256;

  explicit PlatformStream(std::shared_ptr<PlatformStreamSink> sink, std::size_t inbound_frames = kInboundFrames);
  PlatformStream(const PlatformStream&) = delete;
  PlatformStream& operator=(const PlatformStream&) = delete;

  // Core side. Writes one frame through the sink; Transport "platform link
  // closed" after close().
  boost::asio::awaitable<Status> write_frame(PlatformFrame frame);
  // The next whole frame; none at the end of the stream (the platform ended
  // it, or close()). Cancelled when the caller is cancelled.
  boost::asio::awaitable<Result<std::optional<PlatformFrame>>> read_frame();
  // take_platform_stream: drops the inbound queue, then calls the sink's close.
  void close();
  bool closed() const;

  // Platform side.
  enum class Offer : std::uint8_t { Queued, Full, Closed };
  Offer offer_frame(PlatformFrame frame);
  // Waits for room; false when the stream was closed first.
  boost::asio::awaitable<bool> deliver_frame(PlatformFrame frame);
  // No more frames will come; the core reads what is queued, then the end.
  void end_inbound();

 private:
  std::shared_ptr<PlatformStreamSink> sink_;
  std::shared_ptr<BoundedAsyncQueue<PlatformFrame>> inbound_;
  std::atomic<bool> closed_{false};
};

// Closes `stream` (see PlatformStream::close); null is ignored.
void take_platform_stream(const std::shared_ptr<PlatformStream>& stream);

}  // namespace qv::ports
