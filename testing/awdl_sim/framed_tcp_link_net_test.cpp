/*
 * Drives a FramedTcpLink over a loopback socket pair on an io_context that the test polls itself,
 * so no other thread is involved. Some tests write raw bytes into one end and look at the reason
 * the link reports when it goes down; another joins two links and checks flow control from sender
 * to reader. The callback given to start() fills an optional, and run_until turns the loop until
 * that optional or a result is set. Tests that leave a link up take it down and wait for the
 * reason before returning.
 */
#include "testing/awdl_sim/framed_tcp_link.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "core/transports/awdl_mux/awdl_lane_frame_format.h"
#include "testing/tcp_line_transport.h"

namespace qv::testing::awdl_sim::detail_framed_link_test {

namespace asio = boost::asio;

// Gives up after 2000 rounds of up to 5 ms, about 10 s. The restart() before each poll and run is
// needed because an io_context that ran out of work stays stopped and would return at once.
bool run_until(asio::io_context& io, const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    io.restart();
    io.poll();
    if (pred()) return true;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The down callback captures `this`, so a RawPeer must stay where it was built. `io` is declared
// first and so destroyed last, after the socket and link that use it.
struct RawPeer {
  asio::io_context io;
  asio::ip::tcp::socket raw{io};
  std::shared_ptr<FramedTcpLink> link;
  std::optional<std::string> reason;
  RawPeer() {
    boost::system::error_code ec;
    auto [a, b] = loopback_socket_pair(io, ec);
    raw = std::move(a);
    link = FramedTcpLink::start(std::move(b), [this](const std::string& r) { reason = r; });
  }
};

TEST(FramedTcpLink, BadLengthsAndShortReadsTakeTheLinkDown) {
  // The prefix is four bytes, big-endian: 00 01 00 08 is 65536 + 8 = 65544, one above the largest
  // length accepted. The explicit sizes keep the embedded zero bytes, which a plain C string would
  // cut off.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\0\0\0\0", 4), "frame length 0"},
      {std::string("\0\1\0\x08", 4), "frame length 65544"},
      {std::string("\0\0", 2), "read 2 of 4 bytes"},
      {std::string("\0\0\0\5ab", 6), "read 2 of 5 bytes"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(want);
    RawPeer p;
    asio::write(p.raw, asio::buffer(bytes));
    // Ending the send side gives the link an end of file, without which the two short cases would
    // wait for more bytes.
    p.raw.shutdown(asio::ip::tcp::socket::shutdown_send);
    ASSERT_TRUE(run_until(p.io, [&] { return p.reason.has_value(); }));
    EXPECT_EQ(*p.reason, want);
    EXPECT_FALSE(p.link->up());
  }
}

TEST(FramedTcpLink, TheLargestFrameIsDeliveredWithItsLength) {
  RawPeer p;
  auto stream = p.link->stream();
  // 00 01 00 07 is 65543, the limit itself. With its prefix the frame is 65547 bytes, and
  // read_frame hands back the prefix as well.
  std::vector<std::uint8_t> frame = {0, 1, 0, 7};
  frame.resize(4 + 65'543, 'x');
  asio::write(p.raw, asio::buffer(frame));
  std::optional<Result<std::optional<ports::PlatformFrame>>> got;
  asio::co_spawn(p.io, stream->read_frame(), [&](std::exception_ptr, auto r) { got = std::move(r); });
  ASSERT_TRUE(run_until(p.io, [&] { return got.has_value(); }));
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(***got, frame);
  EXPECT_TRUE(p.link->up());
  p.link->down("done");  // the link and its stream hold each other while it is up
  run_until(p.io, [&] { return p.reason.has_value(); });
}

TEST(FramedTcpLink, ACoreThatDoesNotDrainHoldsTheSenderBackAndLosesNothing) {
  asio::io_context io;
  boost::system::error_code ec;
  auto [a, b] = loopback_socket_pair(io, ec);
  std::optional<std::string> down_a, down_b;
  auto left = FramedTcpLink::start(std::move(a), [&](const std::string& r) { down_a = r; });
  auto right = FramedTcpLink::start(std::move(b), [&](const std::string& r) { down_b = r; });
  constexpr int kFrames = 1200;  // 19 MiB: far more than the queue and both socket buffers hold
  int sent = 0;
  auto out = left->stream();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      // Each body is filled with the low byte of its index, so frame 257 is full of 1s and the
      // reader can check the order from one byte.
      std::vector<std::uint8_t> body(awdl_mux::kLaneReadChunk, static_cast<std::uint8_t>(i));
      if (!co_await out->write_frame(awdl_mux::build_awdl_lane_frame(1, awdl_mux::LaneOp::Data, body))) co_return;
      ++sent;
    }
  }, asio::detached);
  // The far queue fills while nobody reads it; then let the sender try a while.
  ASSERT_TRUE(run_until(io, [&] { return sent >= static_cast<int>(ports::PlatformStream::kInboundFrames); }));
  for (int i = 0; i < 50; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  // The sender must still be suspended in write_frame here; a count of 1200 would mean frames were
  // piling up without limit.
  EXPECT_LT(sent, kFrames);
  auto in = right->stream();
  int got = 0;
  bool in_order = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      auto f = co_await in->read_frame();
      if (!f || !*f) co_return;
      in_order = in_order && (**f)[awdl_mux::kFrameHeaderSize] == static_cast<std::uint8_t>(i);
      ++got;
    }
  }, asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return got == kFrames; }));
  EXPECT_TRUE(in_order);
  EXPECT_EQ(sent, kFrames);
  // A stalled reader is not an error: neither end may have gone down while the sender waited.
  EXPECT_FALSE(down_a || down_b);
  left->down("done");
  right->down("done");
  run_until(io, [&] { return down_a && down_b; });
}

TEST(FramedTcpLink, SendsFailOnceTheLinkIsGone) {
  RawPeer p;
  auto stream = p.link->stream();
  stream->close();  // the core lets go
  ASSERT_TRUE(run_until(p.io, [&] { return p.reason.has_value(); }));
  EXPECT_EQ(*p.reason, "closed by the core");
  std::optional<Status> r;
  asio::co_spawn(p.io, p.link->send({0, 0, 0, 3, 0, 1, 2}), [&](std::exception_ptr, Status s) { r = s; });
  ASSERT_TRUE(run_until(p.io, [&] { return r.has_value(); }));
  EXPECT_EQ(r->error(), QvError(ErrorKind::Transport, "peer-wifi awdl: the link is gone"));
}

}  // namespace qv::testing::awdl_sim::detail_framed_link_test
