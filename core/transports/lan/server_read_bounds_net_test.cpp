// How much a peer may send and how long it may take: head and body sizes, stalls, dripping.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "core/transports/lan/server_net_test_support_internal.h"

namespace qv::lan {
namespace detail_server_read_bounds_net_test {

using std::chrono::milliseconds;
using server_net_test::SnServer;
using server_net_test::SnFile;
using server_net_test::sn_distinct_bounds;
using server_net_test::sn_ms;
using server_net_test::sn_upload_target;

TEST(DataServerNet, FramingBoundsAndClose) {
  const DataPlaneBounds b = sn_distinct_bounds();
  SnServer srv(b);
  {
    // 65,536 head bytes are read on; more are dropped without a reply.
    auto c = srv.conn();
    ASSERT_TRUE(c->write("GET /api/localsend/v2/info HTTP/1.1\r\nX: " + std::string(65'536 - 41, 'a')));
    ASSERT_TRUE(c->write("\r\n\r\n"));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    auto big = srv.conn();
    ASSERT_TRUE(big->write("GET /x HTTP/1.1\r\nX: " + std::string(70'000, 'a')));
    EXPECT_TRUE(big->closed_without_bytes());
  }
  {
    // A body above 64 MiB is refused without being read or answered.
    auto c = srv.conn();
    ASSERT_TRUE(c->write("POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"));
    EXPECT_TRUE(c->closed_without_bytes());
  }
  // Each bound closes without a reply once the clock reaches it: no head,
  // part of a head, part of a body.
  struct Stall {
    const char* name;
    std::string sent;
    milliseconds bound;
  };
  const Stall stalls[] = {{"no head", "", b.first_head},
                          {"part of a head", "GET /x HTT", b.first_head},
                          {"part of a body", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", b.body_read}};
  for (const auto& st : stalls) {
    SCOPED_TRACE(st.name);
    // A step of its own, so no bound an earlier connection left armed
    // shares this one's deadline.
    srv.clock.advance(1);
    auto c = srv.conn();
    ASSERT_TRUE(c);
    if (!st.sent.empty()) ASSERT_TRUE(c->write(st.sent));
    ASSERT_TRUE(srv.clock.wait_for_sleeper(srv.clock.mono_ms() + sn_ms(st.bound)));
    srv.clock.advance(sn_ms(st.bound));
    EXPECT_TRUE(c->closed_without_bytes());
  }
  {
    // "Connection: CLOSE" closes after the reply, which still says keep-alive.
    auto c = srv.conn();
    ASSERT_TRUE(c->send_request("GET", "/nope", "", "Connection: CLOSE\r\n"));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_NE(r->head.find("Connection: keep-alive"), std::string::npos);
    EXPECT_TRUE(c->closed_without_bytes());
  }
}

// A peer that sends a byte now and then, each far within what one read may
// take, is still cut off when the deadline of its step passes: the first
// request's head, a later request's head, an ordinary body.
TEST(DataServerNet, ADrippingPeerIsCutOffAtItsStepsDeadline) {
  DataPlaneBounds b = sn_distinct_bounds();
  b.body_read = std::chrono::hours(1);  // no single read stalls here
  enum class Step : std::uint8_t { FirstHead, LaterHead, Body };
  for (Step step : {Step::FirstHead, Step::LaterHead, Step::Body}) {
    SCOPED_TRACE(static_cast<int>(step));
    SnServer srv(b);
    srv.register_receive();
    SnFile file(srv.dir, "abcdefghij", 4);
    auto token = srv.server().prepare_file(srv.sid, srv.eph, file.meta);
    ASSERT_TRUE(token);
    auto c = srv.conn();
    ASSERT_TRUE(c);
    std::uint64_t deadline = 0;
    switch (step) {
      case Step::FirstHead:
        deadline = srv.clock.mono_ms() + sn_ms(b.first_head);
        ASSERT_TRUE(c->write("GET /x HTTP/1.1\r\nX: "));
        break;
      case Step::LaterHead: {
        ASSERT_TRUE(c->send_request("GET", "/api/localsend/v2/info", ""));
        auto r = c->read_reply();
        ASSERT_TRUE(r);
        ASSERT_TRUE(c->write("GET /x HTTP/1.1\r\nX: "));
        deadline = srv.clock.mono_ms() + sn_ms(b.mid_head);
        break;
      }
      case Step::Body:
        ASSERT_TRUE(c->write(fmt::format("POST {} HTTP/1.1\r\nContent-Length: 1000\r\n\r\n",
                                         sn_upload_target("upload", srv.sid_hex, file.id(), *token, 0))));
        deadline = body_deadline_ms(srv.clock.mono_ms(), 1000, b.body_whole);
        break;
    }
    if (!srv.clock.wait_for_sleeper(deadline)) {
      ADD_FAILURE() << "the step's deadline was never armed";
      continue;
    }
    const std::uint64_t drip = (deadline - srv.clock.mono_ms()) / 8;
    while (srv.clock.mono_ms() < deadline) {
      ASSERT_TRUE(c->write("a"));
      srv.clock.advance(drip);
    }
    EXPECT_TRUE(c->closed_without_bytes());
  }
}

// A stream's bound is per piece, not for the whole: frames that each come
// within it keep a stream going well past it in all, and a frame that stalls
// half-way is cut off once the bound passes after the last bytes that came.
TEST(DataServerNet, AStreamIsBoundPerPieceAndCutWhereAPieceStalls) {
  const DataPlaneBounds b = sn_distinct_bounds();
  SnServer srv(b);
  srv.register_receive();
  constexpr std::uint32_t kBlock = 64 * 1024;
  std::string content(3 * kBlock, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 16));
  SnFile file(srv.dir, content, kBlock);
  auto token = srv.server().prepare_file(srv.sid, srv.eph, file.meta);
  ASSERT_TRUE(token);
  std::vector<std::string> frames;
  for (std::uint64_t i = 0; i < 3; ++i) {
    frames.push_back(server_net_test::sn_str(qv::testing::seal_frames(srv.key, srv.sid, file.meta, content, i, i + 1)));
  }
  const std::size_t total = frames[0].size() + frames[1].size() + frames[2].size();
  auto c = srv.conn();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n",
                                   sn_upload_target("upload-stream", srv.sid_hex, file.id(), *token, 0), total)));
  auto committed = [&](std::size_t sealed) {
    return qv::testing::eventually([&] {
      auto co = srv.server().committed_offsets(srv.sid, file.meta.file_id);
      return co && co->committed_sealed_offset == sealed;
    });
  };
  // Each of the first two frames comes just inside the bound of the one
  // before: twice the bound in all.
  std::size_t sent = 0;
  for (int i = 0; i < 2; ++i) {
    // The stream waits for its next frame before the clock moves.
    ASSERT_TRUE(srv.clock.wait_for_sleeper(srv.clock.mono_ms() + sn_ms(b.stream_piece))) << i;
    srv.clock.advance(sn_ms(b.stream_piece) - 1);
    ASSERT_TRUE(c->write(frames[static_cast<std::size_t>(i)]));
    sent += frames[static_cast<std::size_t>(i)].size();
    ASSERT_TRUE(committed(sent)) << i;
  }
  // Half of the last frame, then nothing: the bound after those bytes ends
  // it. A step of its own first, so the frame's read arms a deadline apart
  // from the one its head's read armed.
  srv.clock.advance(1);
  ASSERT_TRUE(c->write(frames[2].substr(0, frames[2].size() / 2)));
  ASSERT_TRUE(srv.clock.wait_for_sleeper(srv.clock.mono_ms() + sn_ms(b.stream_piece)));
  srv.clock.advance(sn_ms(b.stream_piece));
  EXPECT_TRUE(c->closed_without_bytes());
  ASSERT_TRUE(committed(sent));
}

}  // namespace detail_server_read_bounds_net_test
}  // namespace qv::lan
