/*
 * Drives the hold against a stepped clock and rungs that open on command, so two minutes of
 * waiting pass without real time. HoldRig wires a session, a supervisor and a private guidance
 * registry together; start spawns the hold and runs it to its first wait, and step_to then
 * alternates clock steps with polls until the hold ends or the time is reached. The tests read the
 * outcome from out, from the message kinds on the peer line and from the recorded listener events.
 */
#include "core/services/sessions/sender/blocked_hold.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::sessions {
namespace detail_blocked_hold_test {

using send_test::FakePath;
using send_test::FakeReceiver;
using send_test::PathScript;
using send_test::RecordingListener;

// A rung that opens only once the test lets it; counts its opens.
class GatedRung final : public ports::DataRung {
 public:
  GatedRung(ports::RungClass cls, std::shared_ptr<FakeReceiver> r, std::shared_ptr<PathScript> s)
      : cls_(cls), r_(std::move(r)), s_(std::move(s)) {}
  ports::RungClass rung_class() const override { return cls_; }
  boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> open() override {
    // Recorded before the gate is checked, so refused opens count as well.
    opens_at.push_back(0);
    if (!opens) co_return ports::data_fail(ports::DataPlaneError::transport("rung would not open"));
    co_return std::shared_ptr<ports::DataPath>(std::make_shared<FakePath>(r_, s_));
  }
  bool opens = false;
  std::vector<int> opens_at;

 private:
  ports::RungClass cls_;
  std::shared_ptr<FakeReceiver> r_;
  std::shared_ptr<PathScript> s_;
};

// A control line that cannot be written.
class DeadLine final : public ports::ControlTransport {
 public:
  // Fails without suspending, so the hold leaves on its first notice, within start.
  boost::asio::awaitable<Status> send(wires::ControlMessage) override {
    co_return std::unexpected(QvError(ErrorKind::Transport, "mirror: no live wire (all wires exhausted)"));
  }
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override { return never_.recv(); }
  bool is_ble() const override { return false; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return true; }
  bool is_direct() const override { return true; }

 private:
  testing::FakeControlTransport never_;
};

// Member order matters: t0 reads the clock while the members are initialised, and the rungs made
// in the constructor share the receiver and script set up before them.
struct HoldRig {
  explicit HoldRig(std::vector<ports::RungClass> classes, bool radio_off = false,
                   platform::NetCostClass cost = platform::NetCostClass::Unmetered) {
    fid = send_test::give_two_block_file(*receiver);
    session.session_id = receiver->session_id;
    session.session_id_text = crypto::hex_lower(receiver->session_id);
    line = std::make_shared<send_test::PeerLine>(receiver);
    session.control = line;
    session.listener = listener;
    std::vector<std::shared_ptr<ports::DataRung>> set;
    for (auto c : classes) {
      rungs.push_back(std::make_shared<GatedRung>(c, receiver, script));
      set.push_back(rungs.back());
    }
    sup = std::make_shared<DataSupervisor>(std::move(set), std::chrono::milliseconds(30'000), &guidance);
    // The hold asks whether the current class is the server one when it works out consent, so the
    // rig starts as if the first rung had carried the upload.
    sup->set_data_class(static_cast<std::uint8_t>(classes.empty() ? ports::RungClass::LanDirect : classes.front()));
    guidance.negotiation_wake(session.session_id_text);  // tracked, as a send's negotiation is
    hold = std::make_shared<SenderBlockedHold>(BlockedHoldPorts{
        .guidance = &guidance,
        .clock = &clock,
        .direct_radio_off = [radio_off] { return radio_off; },
        .network_cost = [cost] { return cost; },
    });
  }
  // One poll is enough to pass the notices: the hold then sits in its first back-off, or has
  // already ended and filled out.
  void start() {
    testing::spawn_awaitable(ctx, hold->hold(session, *sup, fid, SessionError(SessionErrorKind::Transport, "walk")), out);
    poll();
  }
  void poll() {
    // A poll that runs out of work leaves the io_context stopped; without the restart, later polls
    // would run nothing.
    ctx.restart();
    ctx.poll();
  }
  // Steps the clock to `ms` after the start, 100 ms at a time.
  void step_to(std::uint64_t ms) {
    // The target counts from t0, not from the call, so step_to(500) at 1'000 does nothing.
    // Stopping once out is set keeps the clock at the moment the hold ended, to within 100 ms.
    while (clock.mono_ms() - t0 < ms && !out) {
      clock.advance(100);
      poll();
    }
  }
  std::size_t sent(std::string_view kind) const {
    return std::count(line->sent_kinds.begin(), line->sent_kinds.end(), kind);
  }

  testing::SteppedClock clock;  // outlives the coroutines the io_context destroys
  boost::asio::io_context ctx;
  std::uint64_t t0 = clock.mono_ms();
  std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>();
  std::shared_ptr<PathScript> script = std::make_shared<PathScript>();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<send_test::PeerLine> line;
  std::vector<std::shared_ptr<GatedRung>> rungs;
  SenderSession session;
  GuidanceRegistry guidance;
  std::shared_ptr<DataSupervisor> sup;
  std::shared_ptr<SenderBlockedHold> hold;
  std::string fid;
  // Empty while the hold runs; then either the adopted stream or the error that ends the file.
  std::optional<SessionResult<AdoptedStream>> out;
};

TEST(SenderBlockedHold, TheReasonFollowsTheRungsTheRadiosAndTheNetwork) {
  using R = ports::RungClass;
  using N = platform::NetCostClass;
  struct Case {
    std::vector<R> rungs;
    bool radio_off;
    N cost;
    std::string reason;
  };
  // The first two rows differ only in the network. The last is offline too, but its LAN rung makes
  // the reason peer-away, not internet-off.
  const std::vector<Case> cases = {
      {{R::ServerP2p}, false, N::Offline, "internet-off"},
      {{R::ServerP2p}, false, N::Unmetered, "peer-away"},
      {{R::LanDirect}, true, N::Unmetered, "wifi-off"},
      {{R::LanDirect, R::ServerP2p}, false, N::Offline, "peer-away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    HoldRig rig(c.rungs, c.radio_off, c.cost);
    rig.start();
    EXPECT_EQ(rig.sent("paused"), 1u);
    EXPECT_EQ(rig.listener->count("blocked " + c.reason), 1u);
    EXPECT_EQ(rig.session.state.with([](SenderSessionState& st) { return st.blocked_mark; }), c.reason);
    // No rung opens here, so the hold runs to its 120 s deadline, and the error must carry the
    // same reason as the notice.
    rig.step_to(120'000);
    ASSERT_TRUE(rig.out && !*rig.out);
    EXPECT_EQ(format_session_error(rig.out->error()), "the transfer waited too long for a connection: " + c.reason);
  }
}

TEST(SenderBlockedHold, HealsBackOffOneThreeNineTwentySevenThirtyThenOnlyTheDeadlineEndsIt) {
  HoldRig rig({ports::RungClass::LanDirect});
  std::vector<std::uint64_t> heal_at;
  rig.start();
  const std::string& id = rig.session.session_id_text;
  std::uint32_t seen = 0;
  // The bound lies past the 120 s deadline, so a hold that never ends fails the checks below
  // rather than looping forever.
  while (!rig.out && rig.clock.mono_ms() - rig.t0 < 130'000) {
    rig.clock.advance(100);
    rig.poll();
    // The registry's count rises as each back-off runs out, so sampling it at every 100 ms step
    // gives the time of each attempt.
    const std::uint32_t a = rig.guidance.heal_attempts_of(id).value_or(0);
    if (a != seen) {
      seen = a;
      heal_at.push_back(rig.clock.mono_ms() - rig.t0);
    }
  }
  // Each attempt waits min(3^a, 30) s after the one before: 1, 4, 13, 40, 70.
  EXPECT_EQ(heal_at, (std::vector<std::uint64_t>{1'000, 4'000, 13'000, 40'000, 70'000}));
  // A sixth attempt would have come at 100 s (70 + 30), well before the deadline; its absence from
  // the list shows that the heals stop after five.
  ASSERT_TRUE(rig.out && !*rig.out);
  EXPECT_EQ(format_session_error(rig.out->error()), "the transfer waited too long for a connection: peer-away");
  EXPECT_EQ(rig.clock.mono_ms() - rig.t0, 120'000u);
}

TEST(SenderBlockedHold, APickedLaneIsTriedAtOnceAndResumedWaitsForALandedBlock) {
  HoldRig rig({ports::RungClass::LanDirect});
  rig.start();
  // Half a second is short of the first 1 s back-off, so only the user's choice can start an
  // attempt.
  rig.step_to(500);
  rig.rungs[0]->opens = true;
  rig.guidance.user_chose_lane(rig.session.session_id_text, GuidedLane::LanDirect, false);
  rig.poll();
  ASSERT_TRUE(rig.out && *rig.out);
  EXPECT_LT(rig.clock.mono_ms() - rig.t0, 1'000u);  // before the first back-off ran out
  EXPECT_EQ(rig.sent("path-switch"), 1u);
  EXPECT_EQ(rig.session.state.with([](SenderSessionState& st) { return st.state; }), SessionState::Active);
  // The session is active again, yet the peer hears nothing until a block lands on the new stream.
  EXPECT_EQ(rig.sent("resumed"), 0u);
  // The next block lands: the hold is withdrawn once.
  for (int i = 0; i < 2; ++i) (void)testing::run_awaitable(rig.ctx, [&]() -> boost::asio::awaitable<bool> {
    // The second pass finds the mark already cleared and sends nothing, hence the counts of one
    // below.
    co_await withdraw_block_if_held(rig.session, 40);
    co_return true;
  }());
  EXPECT_EQ(rig.sent("resumed"), 1u);
  EXPECT_EQ(rig.listener->count("resumed 40"), 1u);
  EXPECT_FALSE(rig.session.state.with([](SenderSessionState& st) { return st.hold_deadline_ms; }));
}

TEST(SenderBlockedHold, ADeclineOrADeadControlWireEndsTheFile) {
  {
    HoldRig rig({ports::RungClass::LanDirect});
    rig.start();
    rig.guidance.decline_here(rig.session.session_id_text);
    // The clock is not moved: the decline itself must wake the hold out of its back-off.
    rig.poll();
    ASSERT_TRUE(rig.out && !*rig.out);
    EXPECT_EQ(format_session_error(rig.out->error()), "the transfer was declined: Local");
  }
  {
    HoldRig rig({ports::RungClass::LanDirect});
    // Swapped before start, because the paused notice is the hold's first message.
    rig.session.control = std::make_shared<DeadLine>();
    rig.start();
    ASSERT_TRUE(rig.out && !*rig.out);
    EXPECT_EQ(format_session_error(rig.out->error()), "connection lost: the paused notice found no live control wire");
    // The listener is told only after the notice went out, so a dead line leaves no blocked event.
    EXPECT_EQ(rig.listener->count("blocked"), 0u);
  }
}

TEST(SenderBlockedHold, AStreamThatFailsAgainBeforeABlockLandedReturnsToTheSameHold) {
  HoldRig rig({ports::RungClass::LanDirect});
  rig.rungs[0]->opens = true;
  rig.start();
  rig.step_to(1'000);
  ASSERT_TRUE(rig.out && *rig.out);  // the first heal attempt adopted a stream
  rig.rungs[0]->opens = false;
  // Must be cleared, or step_to would return at once and the second hold's result could not be
  // told from the first's.
  rig.out.reset();
  // No hold is running now; this only lets 50 s of the first hold's wait go by.
  rig.step_to(50'000);
  rig.start();  // the stream failed before a block landed
  EXPECT_EQ(rig.sent("paused"), 1u);  // no second notice
  rig.step_to(120'000);
  ASSERT_TRUE(rig.out) << rig.clock.mono_ms() - rig.t0;
  ASSERT_FALSE(*rig.out);
  // A fresh deadline would have ended it at 170 s (50 + 120).
  EXPECT_EQ(rig.clock.mono_ms() - rig.t0, 120'000u);  // the first hold's deadline
}

}  // namespace detail_blocked_hold_test
}  // namespace qv::sessions
