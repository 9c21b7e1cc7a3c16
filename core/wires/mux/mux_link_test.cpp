/*
 * Drives mux links over a fake carrier and checks where each inbound line lands and how lanes,
 * session ids and whole links end. Most tests push lines through the fixture, whose poll lets the
 * link's own reader route them before the test looks at the lanes and the captured logs. The last
 * suite has no reader: it calls feed_mux_link itself and checks which items are given back.
 * Everything runs on the test's own thread, so a wait that cannot finish stays pending instead of
 * blocking the test.
 */
#include "core/wires/mux/mux_link.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/wires/mux/mux_limits.h"
#include "core/wires/mux/mux_test_support_internal.h"

namespace qv::mux::detail_mux_link_test {

using test::cancel_for;
using test::MuxFixture;
using test::sid_hex;
using test::sid_n;

QvError transport(std::string text) { return QvError(ErrorKind::Transport, std::move(text)); }

// `r` must hold a message, since it is dereferenced unchecked. A message other than Cancel, or a
// Cancel without a reason, gives an empty text.
std::string reason_of(const Result<wires::ControlMessage>& r) {
  const auto* c = std::get_if<wires::Cancel>(&*r);
  return c && c->reason ? *c->reason : "";
}

// Each test gets its own io_context, carrier, open link and log capture from the fixture, so
// retired ids and log counts never carry over between tests.
class MuxLinkTest : public ::testing::Test, public MuxFixture {};

// The lines go in as a(1), ping, b(2), c(1). Lanes are offered in the order of their first lines,
// 1 then 2, and the later line for 1 joins the existing lane behind "a" instead of opening a
// third. The ping names no session, so it waits in the link lane.
TEST_F(MuxLinkTest, PeerLinesOpenLanesInArrivalOrderAndTheLinkLaneTakesTheRest) {
  inbound(cancel_for(1, "a"));
  inbound(wires::LinkPing{});
  inbound(cancel_for(2, "b"));
  inbound(cancel_for(1, "c"));
  auto first = wait_now();
  auto second = wait_now();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->lane_id(), sid_n(1));
  EXPECT_EQ(second->lane_id(), sid_n(2));
  EXPECT_EQ(reason_of(*recv_now(*first)), "a");
  EXPECT_EQ(reason_of(*recv_now(*first)), "c");
  EXPECT_EQ(reason_of(*recv_now(*second)), "b");
  auto ping = recv_now(*link->link_lane());
  // Two layers are checked: the outer optional says the receive completed, the inner Result says
  // it gave a message and not an error.
  ASSERT_TRUE(ping && *ping);
  EXPECT_TRUE(std::holds_alternative<wires::LinkPing>(**ping));
  EXPECT_EQ(link->link_lane()->lane_id(), wire::kNoLane);
}

TEST_F(MuxLinkTest, TheItemAfterAFullQueueClosesOnlyThatLane) {
  auto mine = mux_route_sid(*link, sid_n(1)).value();
  auto other = mux_route_sid(*link, sid_n(2)).value();
  // Pushed straight to the carrier and routed by one poll, this fills the queue to exactly 256
  // items. That must not log an overflow; only the next item may.
  for (std::size_t i = 0; i < kLaneQueueItems; ++i) carrier->push(cancel_for(1));
  drive();
  EXPECT_EQ(logs.count("lane queue overflow: lane closed, link kept"), 0u);
  inbound(cancel_for(1, "257th"));
  EXPECT_EQ(logged("lane queue overflow: lane closed, link kept", "sid=" + sid_hex(1) + " queue=256"), 1u);
  // The overflow retired the id, so a late line is dropped and does not open a new peer lane under
  // the same session id.
  inbound(cancel_for(1, "late"));
  EXPECT_EQ(logged("control line dropped", "why=sid retired on this link"), 1u);
  // The closed lane still hands out what it held, then ends.
  for (std::size_t i = 0; i < kLaneQueueItems; ++i) ASSERT_TRUE(*recv_now(*mine));
  // After the 256 held items the lane fails with its own closing text, not a link end reason,
  // because the link is still running.
  auto end = recv_now(*mine);
  ASSERT_TRUE(end && !*end);
  EXPECT_EQ(end->error(), transport("mux lane closed"));
  EXPECT_EQ(co_send_error(*mine), transport("mux lane closed"));
  // Others are untouched.
  inbound(cancel_for(2, "still"));
  EXPECT_EQ(reason_of(*recv_now(*other)), "still");
  inbound(wires::LinkPing{});
  EXPECT_TRUE(*recv_now(*link->link_lane()));
}

TEST_F(MuxLinkTest, AFifthSessionIdOpensNothing) {
  // Nobody has accepted these lanes yet, but they already count toward the cap of four, so the
  // line for id 5 opens nothing.
  for (std::uint8_t n = 1; n <= 4; ++n) inbound(cancel_for(n));  // four untaken peer lanes
  inbound(cancel_for(5));
  EXPECT_EQ(logged("control line dropped", "why=session lane cap reached: opener dropped"), 1u);
  std::vector<std::shared_ptr<MuxLane>> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(wait_now());
  for (const auto& l : taken) EXPECT_TRUE(l);
  // The link still runs, so this wait stays pending and its slot stays empty. wait_now would give
  // null here too, which would not tell a pending wait from a finished one.
  auto fifth = start(mux_link_wait(*link));
  EXPECT_FALSE(*fifth);  // nothing more was offered
  // `taken` still holds the four lanes, so a local route meets the same cap as a peer's opener.
  EXPECT_EQ(mux_route_sid(*link, sid_n(6)).error(), transport("mux: session lane cap reached"));
}

// Only the last 11 closed ids are remembered. After closing 1 to 12 the memory holds 2 to 12: id 2
// is still refused, while id 1 has been pushed out and a peer line can open it again.
TEST_F(MuxLinkTest, AnIdIsNoLongerRetiredAfterTwelveCloses) {
  for (std::uint8_t n = 1; n <= 12; ++n) {
    auto lane = mux_route_sid(*link, sid_n(n));
    ASSERT_TRUE(lane);
    lane->reset();  // dropping the last holder closes and retires it
  }
  EXPECT_EQ(mux_route_sid(*link, sid_n(2)).error(), transport("mux: sid is already routed or retired on this link"));
  inbound(cancel_for(1));
  auto reopened = wait_now();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->lane_id(), sid_n(1));
}

// Covers an id of zero, one with an open lane and one whose lane was dropped, which all fail with
// the same text. Once the link has ended, even the unused id 3 gets the carrier's error.
TEST_F(MuxLinkTest, MuxRouteSidRefusals) {
  auto held = mux_route_sid(*link, sid_n(1)).value();
  { auto gone = mux_route_sid(*link, sid_n(2)).value(); }
  const std::pair<wire::LaneId, const char*> cases[] = {
      {wire::kNoLane, "mux: sid is already routed or retired on this link"},
      {sid_n(1), "mux: sid is already routed or retired on this link"},
      {sid_n(2), "mux: sid is already routed or retired on this link"},
  };
  for (const auto& [sid, text] : cases) EXPECT_EQ(mux_route_sid(*link, sid).error(), transport(text));
  inbound(fail(ErrorKind::Transport, "carrier gone"));
  EXPECT_EQ(mux_route_sid(*link, sid_n(3)).error(), transport("carrier gone"));
}

TEST_F(MuxLinkTest, APeerLaneOfferedAfterTheMuxLinkIsGoneIsClosedAtOnce) {
  // The reader holds the link state only weakly. Without this lane, resetting `link` would free
  // the state and nothing would route the lines below.
  auto keep = mux_route_sid(*link, sid_n(1)).value();  // keeps the link state alive
  link.reset();
  inbound(cancel_for(2));
  EXPECT_EQ(logged("peer-opened lane not accepted", "sid=" + sid_hex(2)), 1u);
  // The refused lane was closed and its id retired, so the second line is dropped as late and no
  // second offer is made.
  inbound(cancel_for(2));
  EXPECT_EQ(logged("control line dropped", "why=sid retired on this link"), 1u);
}

TEST_F(MuxLinkTest, AnOverflowedLinkLaneRefusesSends) {
  // The `<=` makes this 257 pings, one more than the link lane can hold.
  for (std::size_t i = 0; i <= kLaneQueueItems; ++i) carrier->push(wires::LinkPing{});
  drive();
  EXPECT_EQ(logged("lane queue overflow: lane closed, link kept", "sid=link"), 1u);
  EXPECT_EQ(co_send_error(*link->link_lane()), transport("mux lane closed"));
  // The link lane has no session id to retire and is not opened again, so further lines without a
  // session are dropped with a reason of their own.
  inbound(wires::LinkPong{});
  EXPECT_EQ(logged("control line dropped", "why=link lane closed"), 1u);
}

// Protocol errors are queued as items between the pings and pongs, so the receiver sees a bad line
// at the place where it arrived. They do not end the link, as the last route shows.
TEST_F(MuxLinkTest, ProtocolErrorsReachTheLinkLaneInOrder) {
  inbound(wires::LinkPing{});
  inbound(fail(ErrorKind::Protocol, "bad line 1"));
  inbound(wires::LinkPong{});
  inbound(fail(ErrorKind::Protocol, "bad line 2"));
  auto& lane = *link->link_lane();
  EXPECT_TRUE(std::holds_alternative<wires::LinkPing>(recv_now(lane)->value()));
  EXPECT_EQ(recv_now(lane)->error(), QvError(ErrorKind::Protocol, "bad line 1"));
  EXPECT_TRUE(std::holds_alternative<wires::LinkPong>(recv_now(lane)->value()));
  EXPECT_EQ(recv_now(lane)->error(), QvError(ErrorKind::Protocol, "bad line 2"));
  EXPECT_TRUE(mux_route_sid(*link, sid_n(1)));  // still live
}

TEST_F(MuxLinkTest, PeerOfflineReachesEveryLaneAndClosesAFullOne) {
  std::vector<std::shared_ptr<MuxLane>> lanes;
  for (std::uint8_t n = 1; n <= 4; ++n) lanes.push_back(mux_route_sid(*link, sid_n(n)).value());
  // Fills lane 4 to its limit, so its copy of the offline error does not fit. That lane is closed
  // and its id retired, while lanes 1 to 3 and the link lane receive the error as an ordinary
  // item.
  for (std::size_t i = 0; i < kLaneQueueItems; ++i) carrier->push(cancel_for(4));
  inbound(fail(ErrorKind::Transport, "signal: peer offline"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(recv_now(*lanes[i])->error(), transport("signal: peer offline"));
  EXPECT_EQ(recv_now(*link->link_lane())->error(), transport("signal: peer offline"));
  EXPECT_EQ(mux_route_sid(*link, sid_n(4)).error(), transport("mux: sid is already routed or retired on this link"));
  // Lane 1 still receives lines after the offline error, so the error ended neither the lane nor
  // the link.
  inbound(cancel_for(1, "after"));
  EXPECT_EQ(reason_of(*recv_now(*lanes[0])), "after");
}

TEST(MuxLinkEnd, OtherCarrierErrorsEndTheLinkAfterWhatWasQueued) {
  // The first text differs from the offline signal only by its trailing space. The match is exact,
  // so it ends the link like any other transport error.
  const char* enders[] = {"signal: peer offline ", "control stream closed by peer"};
  for (const char* text : enders) {
    SCOPED_TRACE(text);
    MuxFixture f;
    auto a = mux_route_sid(*f.link, sid_n(1)).value();
    auto b = mux_route_sid(*f.link, sid_n(2)).value();
    f.inbound(cancel_for(1, "queued"));
    f.inbound(cancel_for(3, "offered"));
    f.inbound(fail(ErrorKind::Transport, text));
    // The link lane is not part of this count.
    EXPECT_EQ(f.logged("control link ended: every lane closed", "lanes=3"), 1u);  // a, b and the offered lane
    EXPECT_EQ(reason_of(*f.recv_now(*a)), "queued");
    EXPECT_EQ(f.recv_now(*a)->error(), transport(text));
    EXPECT_EQ(f.recv_now(*b)->error(), transport(text));
    EXPECT_EQ(f.co_send_error(*b), transport(text));
    // A lane offered before the end can still be accepted afterwards and delivers its queued line.
    // Only then does waiting give null.
    auto offered = f.wait_now();
    ASSERT_TRUE(offered);
    EXPECT_EQ(reason_of(*f.recv_now(*offered)), "offered");
    EXPECT_EQ(f.wait_now(), nullptr);
  }
}

TEST_F(MuxLinkTest, TheLinkEndsWithTwoSessionLanes) {
  auto a = mux_route_sid(*link, sid_n(1)).value();
  auto b = mux_route_sid(*link, sid_n(2)).value();
  inbound(fail(ErrorKind::Transport, "gone"));
  EXPECT_EQ(logged("control link ended: every lane closed", "err=transport error: gone lanes=2"), 1u);
}

TEST_F(MuxLinkTest, TheReaderStopsOnceEveryHolderIsGone) {
  auto lane = mux_route_sid(*link, sid_n(1)).value();
  // The weak pointer watches the carrier without keeping it alive, so expiry shows that the link
  // state and the reader have both released it.
  std::weak_ptr<qv::testing::FakeControlTransport> weak = carrier;
  carrier.reset();
  link.reset();
  drive();
  EXPECT_FALSE(weak.expired());  // a lane still holds the link
  lane.reset();
  // Dropping the last lane destroys the link state, which aborts the reader. The poll lets the
  // aborted task finish before the carrier is checked.
  drive();
  EXPECT_TRUE(weak.expired());  // the reader let go of the carrier
}

TEST_F(MuxLinkTest, LanesAnswerTheCarriersQueries) {
  auto lane = mux_route_sid(*link, sid_n(1)).value();
  EXPECT_EQ(lane->is_direct(), carrier->is_direct());
  EXPECT_EQ(lane->is_lan(), carrier->is_lan());
  EXPECT_EQ(lane->peer_addr(), std::nullopt);
  EXPECT_EQ(lane->lane_id(), sid_n(1));
}

}  // namespace qv::mux::detail_mux_link_test

namespace qv::mux::detail_fed_mux_link_test {

using test::cancel_for;
using test::sid_n;

// A fed link: the carrier's own reader hands each line over; only lanes this
// side routed, and peer lanes the gate agrees to, take lines off the carrier.
TEST(FedMuxLink, OnlyRoutedAndAgreedSessionsLeaveTheCarriersReader) {
  // Used only to run the waits and receives below. The fed link takes no executor, and
  // feed_mux_link is a plain call.
  boost::asio::io_context io;
  auto link = open_fed_mux_link(std::make_shared<qv::testing::FakeControlTransport>());
  auto mine = mux_route_sid(*link, sid_n(1)).value();
  std::vector<wire::LaneId> asked;
  // Records every id it is asked about, so the test can check when the gate is consulted as well
  // as what it answers.
  const PeerLaneGate gate = [&](const wire::LaneId& sid) {
    asked.push_back(sid);
    return sid == sid_n(2);
  };
  struct Case {
    const char* name;
    Result<wires::ControlMessage> item;
    bool given_back;
  };
  // The order matters: "opened" must come before "next", because the first line for id 2 needs the
  // gate's consent and the second must find the lane already there.
  std::vector<Case> cases;
  cases.push_back({"a line of a routed session", cancel_for(1, "mine"), false});
  cases.push_back({"a line naming no session", wires::LinkPing{}, true});
  cases.push_back({"a session the gate refuses", cancel_for(3), true});
  cases.push_back({"a session the gate agrees to", cancel_for(2, "opened"), false});
  cases.push_back({"the agreed session's next line", cancel_for(2, "next"), false});
  cases.push_back({"an error of the carrier", fail(ErrorKind::Protocol, "bad line"), true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = feed_mux_link(*link, std::move(c.item), gate);
    EXPECT_EQ(back.has_value(), c.given_back);
  }
  // The gate is asked once per session without a lane, never for a routed one.
  EXPECT_EQ(asked, (std::vector<wire::LaneId>{sid_n(3), sid_n(2)}));
  // Polls once and takes the value, so it only suits operations that can finish at once. One left
  // pending has no value, and value() throws.
  auto run = [&]<class T>(boost::asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io, std::move(a), [out](std::exception_ptr, T v) { out->emplace(std::move(v)); });
    io.restart();
    io.poll();
    return std::move(out->value());
  };
  auto opened = run(mux_link_wait(*link));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->lane_id(), sid_n(2));
  EXPECT_EQ(std::get<wires::Cancel>(*run(opened->recv())).reason, "opened");
  EXPECT_EQ(std::get<wires::Cancel>(*run(opened->recv())).reason, "next");
  EXPECT_EQ(std::get<wires::Cancel>(*run(mine->recv())).reason, "mine");

  // A retired id goes back to the reader, never to a new peer lane.
  opened.reset();
  // Even though the gate would agree to id 2, it is not asked: the retired check comes first, so
  // `asked` stays at two entries.
  EXPECT_TRUE(feed_mux_link(*link, cancel_for(2), gate).has_value());
  EXPECT_EQ(asked.size(), 2u);

  // Ended: lanes fail with the reason, new lanes are not routed, lines go back.
  end_mux_link(*link, QvError(ErrorKind::Transport, "post-pairing listener stopped"));
  // The first end reason stays; a second end does not replace it, as the next two checks show.
  end_mux_link(*link, QvError(ErrorKind::Transport, "a second end"));
  EXPECT_EQ(run(mine->recv()).error().text, "post-pairing listener stopped");
  EXPECT_EQ(mux_route_sid(*link, sid_n(5)).error().text, "post-pairing listener stopped");
  // Lane 1 is still held here, yet its line is given back because the link has ended.
  EXPECT_TRUE(feed_mux_link(*link, cancel_for(1), gate).has_value());
}

}  // namespace qv::mux::detail_fed_mux_link_test
