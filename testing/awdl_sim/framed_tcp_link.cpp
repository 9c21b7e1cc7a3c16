/*
 * Moves length-prefixed frames both ways over one TCP socket. Inbound, read_frames() cuts the byte
 * stream into frames and awaits the stream's acceptance of each before going on. Outbound, send()
 * queues under out_mu_ and starts drain() when none is running; drain() writes batches and
 * publishes on room_, which wakes waiting sends to try again. Failures on either side end in
 * down_here(), which takes effect once: it drops the queue, closes the socket and ends the stream.
 */
#include "testing/awdl_sim/framed_tcp_link.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/transports/awdl_mux/awdl_lane_frame_format.h"

namespace qv::testing::awdl_sim {

namespace asio = boost::asio;

namespace detail_framed_tcp_link {

// Errors come back as values beside the byte count instead of being thrown, so the coroutines can
// turn them into a reason.
constexpr auto kLinkTuple = asio::as_tuple(asio::use_awaitable);
// Bytes a send may find queued ahead of it; a frame always fits an empty queue.
constexpr std::size_t kQueuedBytes = 256 * 1024;
// What one read takes at most (many frames of a busy link).
constexpr std::size_t kReadBytes = 256 * 1024;
// Frames one write carries at most.
constexpr std::size_t kFramesPerWrite = 64;

QvError gone() { return QvError(ErrorKind::Transport, "peer-wifi awdl: the link is gone"); }

}  // namespace detail_framed_tcp_link

using namespace detail_framed_tcp_link;

FramedTcpLink::FramedTcpLink(asio::ip::tcp::socket socket, DownHandler on_down)
    : socket_(std::move(socket)), on_down_(std::move(on_down)) {
  boost::system::error_code ignored;
  // Small frames go out without waiting to be merged with later ones. The link works without the
  // option, so a failure is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

FramedTcpLink::~FramedTcpLink() = default;

std::shared_ptr<FramedTcpLink> FramedTcpLink::start(asio::ip::tcp::socket socket, DownHandler on_down) {
  auto link = std::make_shared<FramedTcpLink>(std::move(socket), std::move(on_down));
  // Link and stream hold each other from here until down_here() lets the stream go. This cannot
  // move into the constructor, where no shared_ptr to the link exists yet, and it has to precede
  // the reader, which needs the stream.
  link->stream_ = std::make_shared<ports::PlatformStream>(link);
  asio::co_spawn(link->socket_.get_executor(), link->read_frames(), asio::detached);
  return link;
}

asio::awaitable<void> FramedTcpLink::read_frames() {
  // Keeps the link alive while this coroutine is suspended.
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(kReadBytes + 4 + awdl_mux::kMaxLinkFrameLength);
  std::size_t have = 0;  // bytes of buf not yet cut into frames, from its start
  for (;;) {
    // Every whole frame in hand goes to the core, in order.
    std::size_t at = 0;
    for (;;) {
      if (have - at < 4) break;
      const std::uint8_t* h = buf.data() + at;
      // The length is big-endian and does not count itself: 00 00 01 00 means 256, a frame of 260
      // bytes in all.
      const std::uint32_t l = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
      // After a bad length the next frame's start cannot be found, so the link has to end.
      if (l < 1 || l > awdl_mux::kMaxLinkFrameLength) {
        down_here("frame length " + std::to_string(l));
        co_return;
      }
      if (have - at < 4 + l) break;
      ports::PlatformFrame frame(h, h + 4 + l);
      at += 4 + l;
      // Fetched anew for each frame because down_here() clears it; the local copy keeps the stream
      // alive across the await.
      std::shared_ptr<ports::PlatformStream> to = stream();
      if (!to || !co_await to->deliver_frame(std::move(frame))) {
        if (up_.load()) down_here("the core dropped a frame");
        co_return;
      }
      if (!up_.load()) co_return;
    }
    // Moves the unfinished rest to the front for the next read to extend. With 700 bytes in hand
    // and two frames of 260 cut, 180 bytes move.
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
    have -= at;
    // What is left of a frame begun is under one whole frame: at least
    // kReadBytes of room stay.
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kLinkTuple);
    if (!up_.load()) co_return;
    if (!ec && n > 0) {
      have += n;
      continue;
    }
    // The stream ended or failed with `have` bytes of a frame begun.
    if (have >= 4) {
      // The reason tells where the stream broke: 30 bytes into a body of 100 gives "read 30 of 100
      // bytes", and an end between frames gives "read 0 of 4 bytes".
      const std::uint8_t* h = buf.data();
      const std::uint32_t l = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
      const std::size_t body = have - 4;
      down_here(ec && ec != asio::error::eof && body == 0 ? "receive: " + ec.message()
                                                          : "read " + std::to_string(body) + " of " + std::to_string(l) +
                                                                " bytes");
    } else if (ec && ec != asio::error::eof && have == 0) {
      down_here("receive: " + ec.message());
    } else {
      down_here("read " + std::to_string(have) + " of 4 bytes");
    }
    co_return;
  }
}

asio::awaitable<Status> FramedTcpLink::send(ports::PlatformFrame frame) {
  for (;;) {
    // Subscribed before the queue is examined, so room made between that look and the wait is not
    // missed.
    auto sub = room_.subscribe();
    bool queued = false, start = false;
    {
      std::lock_guard lock(out_mu_);
      if (!up_.load()) co_return fail(gone());
      // With 200 KiB counted, a frame of 100 KiB waits. The count includes the batch being
      // written, but an empty out_ accepts a frame whatever the count.
      if (out_.empty() || out_bytes_ + frame.size() <= kQueuedBytes) {
        out_bytes_ += frame.size();
        out_.push_back(std::move(frame));
        queued = true;
        // Only the send that flips the flag starts a drain, so two writes never interleave on the
        // socket.
        start = !std::exchange(draining_, true);
      }
    }
    if (start) asio::co_spawn(socket_.get_executor(), drain(shared_from_this()), asio::detached);
    if (queued) co_return Status{};
    if (co_await sub.changed() == platform::WatchWake::Cancelled) co_return fail(ErrorKind::Cancelled);
  }
}

asio::awaitable<void> FramedTcpLink::drain(std::shared_ptr<FramedTcpLink> self) {
  std::vector<ports::PlatformFrame> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    buffers.clear();
    std::size_t bytes = 0;
    {
      std::lock_guard lock(self->out_mu_);
      // The flag is cleared under the same lock as the empty check, so a send arriving just after
      // starts a new drain and its frame is not stranded.
      if (self->out_.empty() || !self->up_.load()) {
        self->draining_ = false;
        co_return;
      }
      while (!self->out_.empty() && batch.size() < kFramesPerWrite) {
        bytes += self->out_.front().size();
        batch.push_back(std::move(self->out_.front()));
        self->out_.pop_front();
      }
    }
    // The buffers only point into `batch`, which has to stay untouched until the write completes.
    for (const auto& f : batch) buffers.emplace_back(asio::buffer(f));
    auto [ec, n] = co_await asio::async_write(self->socket_, buffers, kLinkTuple);
    {
      std::lock_guard lock(self->out_mu_);
      self->out_bytes_ -= bytes;
    }
    self->room_.publish(self->room_made_.fetch_add(1) + 1);
    if (ec) {
      {
        std::lock_guard lock(self->out_mu_);
        self->draining_ = false;
      }
      // Called with out_mu_ released, because down_here() locks it itself.
      self->down_here("send: " + ec.message());
      co_return;
    }
  }
}

std::shared_ptr<ports::PlatformStream> FramedTcpLink::stream() const {
  std::lock_guard lock(stream_mu_);
  return stream_;
}

void FramedTcpLink::close() { down("closed by the core"); }

void FramedTcpLink::down(std::string reason) {
  // Runs at once when already on the socket's executor, otherwise later; the captured pointer
  // keeps the link alive until then.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), r = std::move(reason)]() mutable {
    self->down_here(std::move(r));
  });
}

void FramedTcpLink::down_here(std::string reason) {
  std::deque<ports::PlatformFrame> unsent;
  {
    std::lock_guard lock(out_mu_);
    // Flipped under out_mu_, so no send can queue a frame after the swap below. The first reason
    // wins and later calls return here.
    if (!up_.exchange(false)) return;
    unsent.swap(out_);
    out_bytes_ = 0;
  }
  room_.publish(room_made_.fetch_add(1) + 1);  // waiting sends see the link gone
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  socket_.close(ignored);
  std::shared_ptr<ports::PlatformStream> s;
  {
    std::lock_guard lock(stream_mu_);
    // Moved out under the lock so that end_inbound() runs without it.
    s = std::move(stream_);
  }
  if (s) s->end_inbound();
  if (on_down_) on_down_(reason);
}

}  // namespace qv::testing::awdl_sim
