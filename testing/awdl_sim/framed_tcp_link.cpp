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

constexpr auto kLinkTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kSendBuffer = 256 * 1024;

QvError gone() { return QvError(ErrorKind::Transport, "peer-wifi awdl: the link is gone"); }

}  // namespace detail_framed_tcp_link

using namespace detail_framed_tcp_link;

FramedTcpLink::FramedTcpLink(asio::ip::tcp::socket socket, DownHandler on_down)
    : socket_(std::move(socket)), on_down_(std::move(on_down)), write_mu_(socket_.get_executor()) {
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

FramedTcpLink::~FramedTcpLink() = default;

std::shared_ptr<FramedTcpLink> FramedTcpLink::start(asio::ip::tcp::socket socket, DownHandler on_down) {
  auto link = std::make_shared<FramedTcpLink>(std::move(socket), std::move(on_down));
  link->stream_ = std::make_shared<ports::PlatformStream>(link);
  asio::co_spawn(link->socket_.get_executor(), link->read_frames(), asio::detached);
  return link;
}

asio::awaitable<void> FramedTcpLink::read_frames() {
  auto self = shared_from_this();
  for (;;) {
    std::array<std::uint8_t, 4> head{};
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(head), kLinkTuple);
    if (!up_.load()) co_return;
    if (ec && n == 0 && ec != asio::error::eof) {
      down_here("receive: " + ec.message());
      co_return;
    }
    if (n != head.size()) {
      down_here("read " + std::to_string(n) + " of 4 bytes");
      co_return;
    }
    const std::uint32_t l = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    if (l < 1 || l > awdl_mux::kMaxLinkFrameLength) {
      down_here("frame length " + std::to_string(l));
      co_return;
    }
    ports::PlatformFrame frame(4 + l);
    std::copy(head.begin(), head.end(), frame.begin());
    auto [ec2, m] = co_await asio::async_read(socket_, asio::buffer(frame.data() + 4, l), kLinkTuple);
    if (!up_.load()) co_return;
    if (m != l) {
      down_here(ec2 && ec2 != asio::error::eof && m == 0 ? "receive: " + ec2.message()
                                                           : "read " + std::to_string(m) + " of " + std::to_string(l) + " bytes");
      co_return;
    }
    std::shared_ptr<ports::PlatformStream> to = stream();
    if (!to || !co_await to->deliver_frame(std::move(frame))) {
      down_here("the core dropped a frame");
      co_return;
    }
  }
}

asio::awaitable<Status> FramedTcpLink::send(ports::PlatformFrame frame) {
  if (!up_.load()) co_return fail(gone());
  // Frames are written whole and in turn, on the link's own executor.
  co_return co_await asio::co_spawn(socket_.get_executor(), write_one(shared_from_this(), std::move(frame)),
                                    asio::use_awaitable);
}

asio::awaitable<Status> FramedTcpLink::write_one(std::shared_ptr<FramedTcpLink> self, ports::PlatformFrame frame) {
  auto guard = co_await self->write_mu_.lock();
  if (!self->up_.load()) co_return fail(gone());
  auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(frame), kLinkTuple);
  if (ec) {
    self->down_here("send: " + ec.message());
    co_return fail(gone());
  }
  co_return Status{};
}

std::shared_ptr<ports::PlatformStream> FramedTcpLink::stream() const {
  std::lock_guard lock(stream_mu_);
  return stream_;
}

void FramedTcpLink::close() { down("closed by the core"); }

void FramedTcpLink::down(std::string reason) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), r = std::move(reason)]() mutable {
    self->down_here(std::move(r));
  });
}

void FramedTcpLink::down_here(std::string reason) {
  if (!up_.exchange(false)) return;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  socket_.close(ignored);
  std::shared_ptr<ports::PlatformStream> s;
  {
    std::lock_guard lock(stream_mu_);
    s = std::move(stream_);
  }
  if (s) s->end_inbound();
  if (on_down_) on_down_(reason);
}

}  // namespace qv::testing::awdl_sim
