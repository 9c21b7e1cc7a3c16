#include "core/ports/transports/platform_stream.h"

namespace qv::ports {

PlatformStream::PlatformStream(std::shared_ptr<PlatformStreamSink> sink, std::size_t inbound_frames)
    : sink_(std::move(sink)), inbound_(std::make_shared<BoundedAsyncQueue<PlatformFrame>>(inbound_frames)) {}

boost::asio::awaitable<Status> PlatformStream::write_frame(PlatformFrame frame) {
  if (closed_.load()) co_return fail(ErrorKind::Transport, "platform link closed");
  co_return co_await sink_->send(std::move(frame));
}

boost::asio::awaitable<Result<std::optional<PlatformFrame>>> PlatformStream::read_frame() {
  auto popped = co_await inbound_->pop();
  if (popped.item) co_return std::optional<PlatformFrame>(std::move(*popped.item));
  if (popped.end == BoundedAsyncQueue<PlatformFrame>::PopEnd::Cancelled) co_return fail(ErrorKind::Cancelled);
  co_return std::optional<PlatformFrame>();
}

void PlatformStream::close() {
  if (closed_.exchange(true)) return;
  inbound_->close_receiver();
  sink_->close();
}

bool PlatformStream::closed() const { return closed_.load(); }

PlatformStream::Offer PlatformStream::offer_frame(PlatformFrame frame) {
  switch (inbound_->try_push(frame)) {
    case QueuePush::Queued:
      return Offer::Queued;
    case QueuePush::Full:
      return Offer::Full;
    case QueuePush::Gone:
      return Offer::Closed;
  }
  return Offer::Closed;
}

boost::asio::awaitable<bool> PlatformStream::deliver_frame(PlatformFrame frame) {
  auto inbound = inbound_;
  co_return co_await inbound->push(frame);
}

void PlatformStream::end_inbound() { inbound_->close_sender(); }

void take_platform_stream(const std::shared_ptr<PlatformStream>& stream) {
  if (stream) stream->close();
}

}  // namespace qv::ports
