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


}  // namespace detail_server_read_bounds_net_test
}  // namespace qv::lan
