/*
 * Drives a DataSupervisor with scripted rungs, streams and a receiver, and checks which lane it
 * picks and what becomes of the streams it opens. SupRig holds the session, the receiver and one
 * script that its rungs share, so the script's open and close counts are totals over the rungs of
 * a test. Classes are plain numbers here, a lower one being the better lane. Coroutines run to
 * their end on the rig's io_context, except where a test steps the heal walk by hand with poll()
 * to look at it half-way. Flap times are passed in, not waited for.
 */
#include "core/services/sessions/sender/data_supervisor.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "testing/run_awaitable.h"

namespace qv::sessions {
namespace detail_data_supervisor_test {

using send_test::FakePath;
using send_test::FakeReceiver;
using send_test::FakeRung;
using send_test::PathScript;

// A rung of the relay's class whose rebuild succeeds or fails as the test chooses, while a plain
// open() succeeds either way. The rebuild hands back a new FakePath, so a caller can tell a stream
// from a null pointer.
class RelayRung final : public ports::DataRung {
 public:
  RelayRung(std::shared_ptr<FakeReceiver> r, std::shared_ptr<PathScript> s, bool rebuilds)
      : r_(std::move(r)), s_(std::move(s)), rebuilds_(rebuilds) {}
  ports::RungClass rung_class() const override { return ports::RungClass::ServerP2p; }
  boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> open() override {
    co_return std::shared_ptr<ports::DataPath>(std::make_shared<FakePath>(r_, s_));
  }
  boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> rebuild_with_relay() override {
    ++rebuilt;
    if (!rebuilds_) co_return ports::data_fail(ports::DataPlaneError::transport("no relay"));
    co_return std::shared_ptr<ports::DataPath>(std::make_shared<FakePath>(r_, s_));
  }
  int rebuilt = 0;

 private:
  std::shared_ptr<FakeReceiver> r_;
  std::shared_ptr<PathScript> s_;
  bool rebuilds_;
};

struct SupRig {
  SupRig() {
    fid = send_test::give_two_block_file(*receiver);
    session.session_id = receiver->session_id;
    session.session_id_text = crypto::hex_lower(receiver->session_id);
    session.control = std::make_shared<send_test::PeerLine>(receiver);
  }
  // Each call makes a new rung on the shared receiver and script, so replacing a rung in the
  // middle of a test keeps the open count going.
  std::shared_ptr<ports::DataRung> rung(int cls) {
    return std::make_shared<FakeRung>(static_cast<ports::RungClass>(cls), receiver, script);
  }
  boost::asio::io_context ctx;
  std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>();
  std::shared_ptr<PathScript> script = std::make_shared<PathScript>();
  SenderSession session;
  GuidanceRegistry guidance;
  std::string fid;
};

// Gives a coroutine without a result a value to return, so that run_awaitable can report it like
// the others.
boost::asio::awaitable<bool> to_end(boost::asio::awaitable<void> a) {
  co_await std::move(a);
  co_return true;
}

std::vector<std::uint8_t> classes_of(const DataSupervisor& sup) {
  std::vector<std::uint8_t> out;
  for (const auto& r : sup.rungs()) out.push_back(static_cast<std::uint8_t>(r->rung_class()));
  return out;
}

TEST(DataSupervisor, RungSetStaysSortedWithOnePerClass) {
  SupRig rig;
  DataSupervisor empty({}, std::chrono::milliseconds(30'000), &rig.guidance);
  EXPECT_EQ(empty.current_data_class(), kNoDataClass);
  DataSupervisor sup({}, std::chrono::milliseconds(30'000), &rig.guidance);
  // Added out of order, so the ascending list below can only come from the set's own sorting; the
  // second rung of class 0 then replaces the first and the size stays 3, which makes the heal
  // budget 3 + 3 = 6.
  for (int c : {2, 0, 1}) sup.add_rung(rig.rung(c));
  EXPECT_EQ(classes_of(sup), (std::vector<std::uint8_t>{0, 1, 2}));
  sup.add_rung(rig.rung(0));
  EXPECT_EQ(classes_of(sup), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(sup.heal_budget(), 6u);
  // Rungs added later name no live stream: only those it was built with do.
  EXPECT_EQ(sup.current_data_class(), kNoDataClass);
  DataSupervisor built({rig.rung(1)}, std::chrono::milliseconds(30'000), &rig.guidance);
  built.add_rung(rig.rung(0));
  EXPECT_EQ(built.current_data_class(), 1);  // the first stream's rung while no class was set
}

TEST(DataSupervisor, UpgradesAreWorthTryingOnlyUpwardsAndWhenNotFlapping) {
  SupRig rig;
  DataSupervisor sup({rig.rung(0), rig.rung(1)}, std::chrono::milliseconds(30'000), &rig.guidance);
  const auto t0 = DataSupervisor::Clock::now();
  EXPECT_TRUE(sup.upgrade_worth_trying(0, 1, t0));
  // With no class set yet, the current class is 255, so a rung of class 1 counts as a step up.
  EXPECT_TRUE(sup.upgrade_worth_trying(1, kNoDataClass, t0));
  EXPECT_FALSE(sup.upgrade_worth_trying(1, 1, t0));
  EXPECT_FALSE(sup.upgrade_worth_trying(1, 0, t0));
  EXPECT_FALSE(sup.upgrade_worth_trying(2, kNoDataClass, t0));  // no rung of that class
  // The flap threshold is 2 within a 30 s window. One refusal at 0 s still leaves class 0 worth
  // trying, and a second at 1 s blocks it at 2 s. At 30 s the first has aged out, its age equal to
  // the window no longer counting, so one is left and the class is open again.
  sup.record_refused_upgrade(0, t0);
  EXPECT_TRUE(sup.upgrade_worth_trying(0, 1, t0));
  sup.record_refused_upgrade(0, t0 + std::chrono::seconds(1));
  EXPECT_FALSE(sup.upgrade_worth_trying(0, 1, t0 + std::chrono::seconds(2)));
  EXPECT_TRUE(sup.upgrade_worth_trying(0, 1, t0 + std::chrono::seconds(30)));  // the first is 30 s old
}

TEST(DataSupervisor, TheHealWalkAdoptsADemotedStreamWithoutOpening) {
  SupRig rig;
  DataSupervisor sup({rig.rung(0), rig.rung(1)}, std::chrono::milliseconds(30'000), &rig.guidance);
  auto peer_wifi = std::make_shared<FakePath>(rig.receiver, rig.script);
  sup.set_data_class(1);
  qv::testing::run_awaitable(rig.ctx, to_end(sup.install_live_stream(peer_wifi, rig.session.session_id_text, false)));
  // The upgrade opens class 0, the one open counted so far, and keeps the class 1 stream as
  // demoted because no_demote is false.
  auto up = qv::testing::run_awaitable(rig.ctx, sup.upgrade_data_rung(rig.session, rig.fid, 0, false));
  ASSERT_TRUE(up && *up);
  EXPECT_TRUE(sup.has_demoted(1));
  EXPECT_EQ(rig.script->opens, 1u);
  // The lan-direct rung dies and will not open again: the walk takes the
  // demoted peer-wifi stream back without opening its rung.
  DataSupervisor* s = &sup;
  // Takes the place of the working class 0 rung, since the set holds one per class; the last
  // argument makes its open fail. The walk tries it first, which brings the count to 2, then falls
  // to class 1 and finds the demoted stream.
  s->add_rung(std::make_shared<FakeRung>(ports::RungClass::LanDirect, rig.receiver, rig.script, false));
  auto healed = qv::testing::run_awaitable(rig.ctx, sup.supervise_data_rungs(rig.session, rig.fid));
  ASSERT_TRUE(healed && *healed) << (healed ? format_session_error(healed->error()) : "");
  EXPECT_EQ((*healed)->stream, peer_wifi);
  EXPECT_EQ(rig.script->opens, 2u);  // only the failed lan-direct open
  EXPECT_EQ(sup.current_data_class(), 1);
}

// The first rung is opened while the receiver is asked where it stands; a
// question that fails lets the stream it opened go.
TEST(DataSupervisor, TheHealWalkOpensItsFirstRungWhileTheCommittedOffsetIsAsked) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "the control line died");
    SupRig rig;
    // Keeps the receiver from answering by itself, so the walk stays suspended on its question
    // until the test pushes a reply.
    rig.receiver->answer_progress = false;
    auto line = std::static_pointer_cast<send_test::PeerLine>(rig.session.control);
    DataSupervisor sup({rig.rung(0), rig.rung(1)}, std::chrono::milliseconds(30'000), &rig.guidance);
    sup.set_data_class(0);
    std::optional<SessionResult<AdoptedStream>> healed;
    qv::testing::spawn_awaitable(rig.ctx, sup.supervise_data_rungs(rig.session, rig.fid), healed);
    // Runs what is ready and returns without waiting, so the walk is seen at the point where the
    // question is out and the first rung has been opened.
    rig.ctx.poll();
    ASSERT_FALSE(healed);
    EXPECT_EQ(line->sent_kinds, std::vector<std::string>{"progress-query"});
    EXPECT_EQ(rig.script->opens, 1u);  // before any answer
    if (answered) {
      line->push(wires::ControlMessage{rig.receiver->progress_of(rig.fid)});
    } else {
      // A dead control line ends the walk with an error: the second rung is not tried, so the open
      // count stays 1, and the early stream is closed because no one takes it over.
      line->push(fail(ErrorKind::Transport, "control stream closed by peer"));
    }
    rig.ctx.poll();
    ASSERT_TRUE(healed);
    EXPECT_EQ(rig.script->opens, 1u);  // the walk took the stream it opened early
    if (answered) {
      ASSERT_TRUE(*healed) << format_session_error(healed->error());
      EXPECT_EQ(sup.current_data_class(), 0);
      EXPECT_EQ(rig.script->closes, 0u);
    } else {
      ASSERT_FALSE(*healed);
      EXPECT_EQ(rig.script->closes, 1u);
    }
  }
}

TEST(DataSupervisor, NoHealOntoTheInternetUnasked) {
  SupRig rig;
  DataSupervisor sup({rig.rung(2)}, std::chrono::milliseconds(30'000), &rig.guidance);
  sup.set_data_class(0);
  // The question is put and left unanswered, which rules out the only rung in the set, so the walk
  // ends with nothing to open.
  rig.guidance.ask_internet_consent(rig.session.session_id_text);
  auto healed = qv::testing::run_awaitable(rig.ctx, sup.supervise_data_rungs(rig.session, rig.fid));
  ASSERT_TRUE(healed && !*healed);
  EXPECT_EQ(format_session_error(healed->error()), "no live data rung to open");
  sup.set_data_class(2);  // already on the internet: the walk opens it
  healed = qv::testing::run_awaitable(rig.ctx, sup.supervise_data_rungs(rig.session, rig.fid));
  ASSERT_TRUE(healed && *healed);
}

// The consent for the internet rung is asked for while the receiver is
// asked where it stands: the walk passes over the rung it opened early, and
// lets that stream go.
TEST(DataSupervisor, AnEarlyStreamTheWalkPassesOverIsClosed) {
  SupRig rig;
  DataSupervisor sup({rig.rung(2)}, std::chrono::milliseconds(30'000), &rig.guidance);
  sup.set_data_class(0);
  // The hook runs before the receiver's answer, when the early open has already begun. Asking
  // before the walk starts would repeat the case of the test above.
  rig.receiver->before_answer = [&](const std::string&) { rig.guidance.ask_internet_consent(rig.session.session_id_text); };
  auto healed = qv::testing::run_awaitable(rig.ctx, sup.supervise_data_rungs(rig.session, rig.fid));
  ASSERT_TRUE(healed && !*healed);
  EXPECT_EQ(format_session_error(healed->error()), "no live data rung to open");
  EXPECT_EQ(rig.script->opens, 1u);
  EXPECT_EQ(rig.script->closes, 1u);
}

TEST(DataSupervisor, OneRelayRebuildPerSend) {
  struct Case {
    const char* name;
    bool has_relay_rung;
    bool rebuilds;
    std::vector<std::string> outcomes;  // of two rebuilds in a row
  };
  const Case cases[] = {
      {"a rebuild that opened leaves none for later", true, true, {"stream", "the relay rebuild went silent too"}},
      {"a failed rebuild leaves the next allowed", true, false, {"none", "none"}},
      {"a LAN-only send gets no stream", false, false, {"none", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupRig rig;
    std::vector<std::shared_ptr<ports::DataRung>> rungs{rig.rung(0)};
    auto relay = std::make_shared<RelayRung>(rig.receiver, rig.script, c.rebuilds);
    if (c.has_relay_rung) rungs.push_back(relay);
    DataSupervisor sup(std::move(rungs), std::chrono::milliseconds(30'000), &rig.guidance);
    // Both rebuilds go to the same supervisor, because the mark that one was used lives in it; a
    // new one per call would hide the limit.
    for (const std::string& expected : c.outcomes) {
      auto r = qv::testing::run_awaitable(rig.ctx, sup.rebuild_relay_rung(rig.session.session_id_text));
      ASSERT_TRUE(r);
      // Three layers are told apart: whether the coroutine finished, whether it returned an error,
      // and whether the stream it returned is null. The error text carries a prefix for its kind,
      // cut off so that the table holds only the message.
      std::string got = !*r ? session_error_into_core((*r).error()).text : (**r ? "stream" : "none");
      if (!*r) got = got.substr(std::string("internet path went silent: ").size());
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(DataSupervisor, RemainingBytesNeverGoBelowZero) {
  SupRig rig;
  struct Observer final : TransferObserver {
    std::shared_ptr<ports::DataPath> make_data_path(std::string, std::string, bool) override { return nullptr; }
    void remaining_bytes(const SessionId&, std::uint64_t r) override { last = r; }
    void end_tracking(const SessionId&) override {}
    // Empty until the first report, so a missing report is not mistaken for 0 bytes left.
    std::optional<std::uint64_t> last;
  };
  auto obs = std::make_shared<Observer>();
  rig.session.observer = obs;
  transfer::FileMeta a, b;
  a.size = 100;
  b.size = 50;
  rig.session.state.with([&](SenderSessionState& st) {
    st.files = {a, b};
    // The send stands at the second file, so the first one's 100 bytes no longer count: 50 - 20
    // leaves 30. An offset of 500 is beyond the 50 left, and the unsigned result must stop at 0
    // instead of wrapping round.
    st.current_file_index = 1;
  });
  report_remaining_bytes(rig.session, 20);
  EXPECT_EQ(obs->last, 30u);
  report_remaining_bytes(rig.session, 500);
  EXPECT_EQ(obs->last, 0u);
}

}  // namespace detail_data_supervisor_test
}  // namespace qv::sessions
