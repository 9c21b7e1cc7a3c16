/*
 * Drives an anchor over a fixture link, feeding in messages as if from the peer and checking what
 * reaches the carrier. Started calls hand back an optional that stays empty while the call waits,
 * so a test can hold a receive open across a move. The cases cover the start on the link lane,
 * moves between sessions, a refused move and link messages.
 */
#include "core/wires/mux/mux_anchor.h"

#include <gtest/gtest.h>

#include "core/wires/mux/mux_test_support_internal.h"

namespace qv::mux::detail_mux_anchor_test {

using test::cancel_for;
using test::MuxFixture;
using test::sid_n;

class MuxAnchorTest : public ::testing::Test, public MuxFixture {
 protected:
  // Bases are constructed before members, so the fixture's link exists by now.
  std::shared_ptr<MuxAnchor> anchor = std::make_shared<MuxAnchor>(link);
  std::shared_ptr<std::optional<Status>> send(wires::ControlMessage m) { return start(anchor->send(std::move(m))); }
};

TEST_F(MuxAnchorTest, AFreshAnchorReadsTheLinkLane) {
  auto got = start(anchor->recv());
  EXPECT_FALSE(*got);
  inbound(wires::LinkPing{});
  // Two layers to check: the call has finished, and it finished with a message and not an error.
  ASSERT_TRUE(*got && **got);
  EXPECT_TRUE(std::holds_alternative<wires::LinkPing>(***got));
  EXPECT_EQ(anchor->lane_id(), wire::kNoLane);
}

TEST_F(MuxAnchorTest, MovesToEachSessionItSendsForAndAPendingReceiveFollows) {
  ASSERT_TRUE(send(wires::SessionHello{.session_id = test::sid_hex(1)})->value());
  ASSERT_TRUE(send(cancel_for(1))->value());
  EXPECT_EQ(anchor->lane_id(), sid_n(1));
  // Two messages sent, two on the carrier: a move writes nothing of its own.
  EXPECT_EQ(carrier->sent().size(), 2u);
  auto pending = start(anchor->recv());
  EXPECT_FALSE(*pending);

  ASSERT_TRUE(send(cancel_for(2))->value());
  EXPECT_EQ(anchor->lane_id(), sid_n(2));
  EXPECT_FALSE(*pending);  // woken, now waiting on S2's lane
  // S1's lane was let go with the move: it is retired.
  EXPECT_EQ(mux_route_sid(*link, sid_n(1)).error().text, "mux: sid is already routed or retired on this link");
  inbound(cancel_for(2, "for S2"));
  ASSERT_TRUE(*pending && **pending);
  EXPECT_EQ(std::get<wires::Cancel>(***pending).reason, "for S2");
}

TEST_F(MuxAnchorTest, ARetiredSessionIdIsRefusedAndTheAnchorStays) {
  { auto closed = mux_route_sid(*link, sid_n(7)).value(); }
  // Session 7 was opened and dropped at once, which retired its id; this send puts the anchor on
  // session 1.
  ASSERT_TRUE(send(cancel_for(1))->value());
  auto r = send(cancel_for(7));
  ASSERT_TRUE(*r);
  EXPECT_EQ((**r).error(), QvError(ErrorKind::Transport, "mux: sid is already routed or retired on this link"));
  EXPECT_EQ(anchor->lane_id(), sid_n(1));
  EXPECT_EQ(carrier->sent().size(), 1u);
}

TEST_F(MuxAnchorTest, LinkTrafficLeavesThroughTheSessionLaneButRepliesStayOnTheLinkLane) {
  ASSERT_TRUE(send(cancel_for(2))->value());
  ASSERT_TRUE(send(wires::LinkPing{})->value());
  ASSERT_EQ(carrier->sent().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wires::LinkPing>(carrier->sent()[1]));
  // Waits on session 2's lane, so the pong below cannot finish it.
  auto got = start(anchor->recv());
  inbound(wires::LinkPong{});
  EXPECT_FALSE(*got);  // the pong went to the link lane
  EXPECT_TRUE(recv_now(*link->link_lane()));
  EXPECT_EQ(mux_anchor_handle(*anchor)->lane_id(), sid_n(2));
}

}  // namespace qv::mux::detail_mux_anchor_test
