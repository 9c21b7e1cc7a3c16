// The path ask of a whole pick over a sealed loopback line: the peer's
// answers, path-hold, the counter-offer and its confirmation window, on a
// stepped clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/control_seal/sealed_control_transport.h"
#include "core/domain/crypto/random.h"
#include "core/obs/metrics.h"
#include "core/services/sessions/guidance/service/path_pick.h"
#include "core/services/sessions/guidance/service/path_switch.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"
#include "testing/tcp_line_transport.h"

namespace qv::sessions::guidance {
namespace detail_path_ask_sealed_net_test {

namespace asio = boost::asio;
using L = GuidedLane;
using wires::Candidate;
using wires::ControlMessage;

// The peer's LAN candidate. Its address is not contacted, since answering_dial ignores the
// endpoint it is given.
const Candidate kLan{"lan-host", "10.0.0.7:53318"};

// Each dial succeeds with a fresh fake wire flagged as LAN, and the handshake below succeeds too,
// so the outcome of a case hangs on the peer's scripted answers and not on the network.
boost::asio::awaitable<Result<nearby::ProbeConnection>> answering_dial(ports::SocketEndpoint) {
  co_return std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.lan = true});
}
boost::asio::awaitable<Status> answering_handshake() { co_return Status{}; }

// done points into the caller's frame, so the caller has to keep driving until it is set. It marks
// the send as finished, whatever its result.
boost::asio::awaitable<void> send_one(ports::ControlTransport* t, ControlMessage m, bool* done) {
  (void)co_await t->send(std::move(m));
  *done = true;
}
boost::asio::awaitable<void> recv_one(ports::ControlTransport* t, std::optional<Result<ControlMessage>>* got) {
  *got = co_await t->recv();
}

// Built by hand with a fixed seq of 1, because the scripted peer has no registry to number its
// messages.
ControlMessage peer_switch(std::string id, std::string path, std::string reason) {
  wires::PathSwitch sw;
  sw.session_id = std::move(id);
  sw.path = std::move(path);
  sw.reason = std::move(reason);
  sw.seq = 1;
  return sw;
}

// Two sealed ends over loopback TCP: the pick's anchor and the peer the test
// scripts.
struct SealedRig {
  // Declared first so that it is destroyed last, after the transports whose sockets belong to it.
  asio::io_context io;
  // Guidance deadlines follow this clock, while the socket traffic runs in real time. A case can
  // therefore let 100 s pass without waiting for them.
  qv::testing::SteppedClock clock;
  GuidanceRegistry registry;
  std::shared_ptr<qv::testing::TcpLineTransport> raw_ours, raw_peer;
  std::shared_ptr<ports::ControlTransport> ours, peer;
  // Shared with the sink, which keeps its own reference to the vector.
  std::shared_ptr<std::vector<GuidedStep>> steps = std::make_shared<std::vector<GuidedStep>>();
  std::optional<Result<PathPickOutcome>> got;
  // Has to match the session id in start: 0xbb in every byte is written as a run of 'b' in hex.
  const std::string id = std::string(32, 'b');

  SealedRig() {
    // Checked with EXPECT below because the fatal ASSERT macros return from the function and
    // cannot be used in a constructor.
    boost::system::error_code ec;
    auto [a, b] = qv::testing::loopback_socket_pair(io, ec);
    EXPECT_FALSE(ec) << ec.message();
    raw_ours = std::make_shared<qv::testing::TcpLineTransport>(std::move(a));
    raw_peer = std::make_shared<qv::testing::TcpLineTransport>(std::move(b));
    const auto secret = crypto::random_secret(32);
    // Both ends share the secret but get these two values in opposite order, so one end's mine is
    // the other's theirs. The first bytes, 1 and 2, keep them apart.
    crypto::ByteArray<32> mine{}, theirs{};
    mine[0] = 1;
    theirs[0] = 2;
    ours = std::shared_ptr<ports::ControlTransport>(
        std::move(*control_seal::SealedControlTransport::create(raw_ours, secret.key(), mine, theirs, wire::kNoLane)));
    peer = std::shared_ptr<ports::ControlTransport>(
        std::move(*control_seal::SealedControlTransport::create(raw_peer, secret.key(), theirs, mine, wire::kNoLane)));
  }
  // Closes the sockets and then runs the context, which lets pending reads finish while the
  // registry and clock they may use still exist.
  ~SealedRig() {
    raw_ours->close();
    raw_peer->close();
    settle();
  }

  // Drives until `pred` holds (a guard against a hang, not a timing bound).
  template <class P>
  bool drive_until(P pred) {
    // At most 2000 rounds of 5 ms, about 10 s. Without restart, run_for would return at once on a
    // context that had run out of work.
    for (int i = 0; i < 2000 && !pred(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  // For the moments when nothing should complete: up to 50 ms of running gives a pick that ends
  // too early the chance to show it.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }
  // Returns when the peer's own send is done, which does not mean that the pick has read the line.
  // The caller has to drive or settle before checking for an effect.
  void peer_sends(ControlMessage m) {
    bool done = false;
    asio::co_spawn(io, send_one(peer.get(), std::move(m), &done), asio::detached);
    ASSERT_TRUE(drive_until([&] { return done; }));
  }
  // Gives nullopt both when no line came in time and when the receive failed.
  std::optional<ControlMessage> peer_reads() {
    std::optional<Result<ControlMessage>> line;
    asio::co_spawn(io, recv_one(peer.get(), &line), asio::detached);
    if (!drive_until([&] { return line.has_value(); }) || !*line) return std::nullopt;
    return std::move(**line);
  }
  void attach_sink() {
    registry.attach_step_sink(id, std::string("Ann"), std::nullopt,
                              std::make_shared<std::function<void(std::string, GuidedStep)>>(
                                  [s = steps](std::string, GuidedStep st) { s->push_back(std::move(st)); }));
  }
  // Spawns the pick; the helpers that run io carry it forward, beginning with the first
  // peer_reads.
  void start() {
    PathPickRequest r;
    r.session_id.fill(0xbb);
    r.local_candidates = {Candidate{"lan-host", "10.0.0.2:53318"}};
    r.server_candidate = Candidate{"server-p2p", "mine"};
    r.anchor = nearby::AnchorRung::Lan;
    r.control = ours;
    r.control_wire = ours;
    r.webrtc = std::make_shared<EnvWebrtcPickHandle>();
    // The fakes answer for the probe, and probe and pick share the stepped clock so that their
    // deadlines agree.
    r.probe_context.dial = [](ports::SocketEndpoint ep) { return answering_dial(ep); };
    r.probe_context.handshake = [](ports::ControlTransport&) { return answering_handshake(); };
    r.probe_context.clock = &clock;
    r.registry = &registry;
    r.clock = &clock;
    qv::testing::spawn_awaitable(io, guidance_pick_path(std::move(r)), got);
  }
};

// Each case plays the opening exchange on a new rig, then runs its steps and compares the lane or
// error, the confirm steps, the time waited, the log line and the decline count.
TEST(PathAskSealed, ThePeersAnswerDecidesTheLane) {
  enum class Want { LanDirect, ServerP2p, Error };
  // Applied in the order of the fields: the clock moves first, so a line arrives at the new time,
  // then act runs, and then the pick must be either still waiting or finished.
  struct Step {
    std::uint64_t advance_ms = 0;
    std::optional<ControlMessage> line;
    std::function<void(SealedRig&)> act;
    bool still_open = true;  // the pick still waits afterwards
  };
  struct Case {
    const char* name;
    bool sink = false;
    std::vector<Step> steps;
    Want want = Want::LanDirect;
    std::string error;
    ErrorKind error_kind = ErrorKind::Transport;
    std::vector<GuidedAction> confirm_steps;  // of the counter-offer, when asked
    // Covers the ask and the confirmation together. The counter-offer case waits 110'000 ms for
    // the peer and 10'000 for the user, which makes 120'000.
    std::uint64_t waited_ms = 0;
    const char* log = nullptr;
    std::uint64_t declines = 0;
  };
  const std::string id(32, 'b');
  // The timed cases stop 1 ms short of the limit, check that the pick is still open, and then step
  // onto it: 110'000 + 9'999 + 1 and 119'999 + 1 both reach 120'000. In the peer-declined case the
  // pick moves on to server-p2p without another line from the peer.
  const std::vector<Case> cases = {
      {"an acceptance", false, {{0, peer_switch(id, "lan-direct", "user-choice"), nullptr, false}}},
      {"path-hold, then an acceptance 100 s later", false,
       {{0, ControlMessage{wires::PathHold{id}}}, {100'000, peer_switch(id, "lan-direct", "user-choice"), nullptr, false}},
       Want::LanDirect, "", ErrorKind::Transport, {}, 100'000},
      {"peer-declined drops the lane of two ranked", false,
       {{0, peer_switch(id, "lan-direct", "peer-declined"), nullptr, false}}, Want::ServerP2p},
      {"transfer-declined", false, {{0, peer_switch(id, "lan-direct", "transfer-declined"), nullptr, false}},
       Want::Error, "the transfer was declined: Peer", ErrorKind::Transport, {}, 0, nullptr, 1},
      {"a counter-offer at 110 s gets a 10 s window", true,
       {{110'000, peer_switch(id, "server-p2p", "user-choice")}, {9'999, std::nullopt}, {1, std::nullopt, nullptr, false}},
       Want::Error, "the transfer was declined: Local", ErrorKind::Transport, {GuidedAction::Confirm}, 120'000,
       "nobody confirmed the peer's counter-offer — cancelling: the lane this user picked was refused by the peer"},
      {"a counter-offer to server-p2p confirmed without consent", true,
       {{0, peer_switch(id, "server-p2p", "user-choice")},
        {0, std::nullopt, [](SealedRig& r) { r.registry.propose_chosen_lane(r.id, L::ServerP2p, false); }, false}},
       Want::LanDirect, "", ErrorKind::Transport, {GuidedAction::Confirm}, 0,
       "the peer's counter-offer was confirmed without this side's internet consent — keeping the lane this user "
       "picked"},
      {"a counter-offer outside the pair's lanes", true,
       {{0, peer_switch(id, "peer-wifi", "user-choice"), nullptr, false}}, Want::LanDirect},
      {"another session's path-switch is skipped", false,
       {{0, peer_switch(std::string(32, 'f'), "server-p2p", "user-choice")},
        {0, peer_switch(id, "lan-direct", "user-choice"), nullptr, false}},
       Want::LanDirect, "", ErrorKind::Transport, {}, 0,
       "skipped a control line while waiting for the peer's path answer"},
      {"silence", false, {{119'999, std::nullopt}, {1, std::nullopt, nullptr, false}}, Want::Error,
       "the peer never answered which path to take within 120s", ErrorKind::PathDecisionTimedOut, {}, 120'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SealedRig rig;
    qv::testing::LogCapture logs;
    if (c.sink) rig.attach_sink();
    // Makes lan-direct the lane that is asked. It also puts a pick in the entry before a
    // counter-offer arrives, so the unconfirmed case would fail if that old pick counted as an
    // answer.
    rig.registry.propose_chosen_lane(rig.id, L::LanDirect, false);  // this user's own pick
    // These totals carry over from one case to the next, so the checks below use the difference.
    const auto waited_before = prompt_wait_total_ns();
    const auto declines_before = obs::metrics_counter("guidance.declines")->load();
    rig.start();
    // The order is fixed: the pick sends its candidates, the peer replies with its own, and the
    // ask follows.
    auto theirs = rig.peer_reads();
    ASSERT_TRUE(theirs && std::holds_alternative<wires::Candidates>(*theirs));
    // The peer offers LAN and server-p2p candidates and no peer-wifi, which puts peer-wifi outside
    // the pair's lanes for the case that counter-offers it.
    rig.peer_sends(wires::Candidates{rig.id, {kLan, Candidate{"server-p2p", "theirs"}}, std::nullopt});
    auto ask = rig.peer_reads();
    ASSERT_TRUE(ask && std::holds_alternative<wires::PathSwitch>(*ask));
    EXPECT_EQ(std::get<wires::PathSwitch>(*ask).path, "lan-direct");
    EXPECT_EQ(std::get<wires::PathSwitch>(*ask).reason, "user-choice");
    EXPECT_EQ(std::get<wires::PathSwitch>(*ask).offers, (std::vector<std::string>{"lan-direct", "server-p2p"}));
    for (const auto& s : c.steps) {
      rig.clock.advance(s.advance_ms);
      if (s.line) rig.peer_sends(*s.line);
      if (s.act) s.act(rig);
      if (s.still_open) {
        rig.settle();
        ASSERT_FALSE(rig.got);
      } else {
        ASSERT_TRUE(rig.drive_until([&] { return rig.got.has_value(); }));
      }
    }
    const Result<PathPickOutcome>& got = *rig.got;
    std::vector<GuidedAction> confirm;
    // Other kinds of step may reach the sink as well, so the confirm steps are picked out before
    // comparing.
    for (const auto& s : *rig.steps) {
      if (s.action == GuidedAction::Confirm) confirm.push_back(s.action);
    }
    EXPECT_EQ(confirm, c.confirm_steps);
    EXPECT_EQ((prompt_wait_total_ns() - waited_before) / 1'000'000, c.waited_ms);
    EXPECT_EQ(obs::metrics_counter("guidance.declines")->load() - declines_before, c.declines);
    if (c.log) EXPECT_EQ(logs.count(c.log), 1u);
    if (c.want == Want::Error) {
      ASSERT_FALSE(got);
      // Compares kind and text, which tells a decline by the peer from one made here.
      EXPECT_EQ(got.error(), (QvError{c.error_kind, c.error}));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    if (c.want == Want::LanDirect) {
      EXPECT_TRUE(std::holds_alternative<LanDirectOutcome>(*got));
    } else {
      EXPECT_TRUE(std::holds_alternative<ServerP2pOutcome>(*got));
    }
  }
}

}  // namespace detail_path_ask_sealed_net_test
}  // namespace qv::sessions::guidance
