/*
 * Drives ask_peer_path over a fake sealed wire and raise_lane_not_openable against a fresh
 * registry. The first test plays scripted peer lines and compares how the answer is classified,
 * the second reads back the line that was sent, and the third collects the steps the registry
 * hands to its sink. Waiting is measured on a clock the test moves by hand, so the 120 s bound can
 * be hit to the millisecond. A coroutine's result lands in an optional that stays empty while the
 * call is still waiting.
 */
#include "core/services/sessions/guidance/service/path_ask.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/services/sessions/guidance/service/path_switch.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::sessions::guidance {
namespace detail_path_ask_test {

using Kind = PeerPathAnswer::Kind;
constexpr const char* kId = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
// In milliseconds; it has to agree with the "within 120s" text that the silence case expects.
constexpr std::uint64_t kBound = 120'000;

// The default id equals the transfer id of the requests below, so a reply belongs to the ask
// unless a case passes another id.
wires::ControlMessage answer(std::string path, std::string reason, std::string id = kId) {
  wires::PathSwitch sw;
  sw.session_id = std::move(id);
  sw.path = std::move(path);
  sw.reason = std::move(reason);
  sw.seq = 1;
  return sw;
}

wires::PeerWifiCapsAdv some_caps() {
  wires::PeerWifiCapsAdv c;
  c.can_host_ap = true;
  return c;
}

TEST(PathAsk, ClassifiesThePeersAnswerOnASteppedClock) {
  // The clock moves first and the line is pushed after it, so a line arrives at the end of its
  // advance. A step without a line just lets time pass.
  struct Step {
    std::uint64_t advance_ms;
    std::optional<Result<wires::ControlMessage>> line;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Kind kind;
    std::optional<GuidedLane> lane = std::nullopt;
    bool caps_kept = false;
    // A non-empty text means the call must fail; kind, lane and caps_kept are then not compared,
    // because there is no answer to read them from.
    std::string error = "";
    std::size_t skipped = 0;
    std::uint64_t waited_ms = 0;
  };
  // The silence row splits the bound into 119,999 ms and 1 ms: the call must still be pending
  // after the first part and fail once the second brings the total to 120,000. The path-hold row
  // shows that a hold does not end the wait, as the acceptance 100 s later still counts.
  const std::vector<Case> cases = {
      {"an acceptance", {{0, answer("lan-direct", "user-choice")}}, Kind::Accepted, GuidedLane::LanDirect},
      {"path-hold, then an acceptance 100 s later",
       {{0, wires::ControlMessage{wires::PathHold{kId}}}, {100'000, answer("peer-wifi", "user-choice")}},
       Kind::Accepted, GuidedLane::PeerWifi, false, "", 0, 100'000},
      {"peer-declined", {{0, answer("server-p2p", "peer-declined")}}, Kind::DeclinedPath},
      {"transfer-declined", {{0, answer("server-p2p", "transfer-declined")}}, Kind::DeclinedTransfer},
      {"another session's switch is skipped",
       {{0, answer("peer-wifi", "user-choice", "ffffffffffffffffffffffffffffffff")},
        {0, answer("server-p2p", "user-choice")}},
       Kind::Accepted, GuidedLane::ServerP2p, false, "", 1},
      {"an unknown lane text is no usable answer", {{0, answer("carrier-pigeon", "user-choice")}}, Kind::NoUsableAnswer},
      {"caps kept with an acceptance",
       {{0, wires::ControlMessage{wires::PeerWifiCaps{some_caps()}}}, {0, answer("peer-wifi", "user-choice")}},
       Kind::Accepted, GuidedLane::PeerWifi, true},
      {"caps dropped with a decline",
       {{0, wires::ControlMessage{wires::PeerWifiCaps{some_caps()}}}, {0, answer("peer-wifi", "peer-declined")}},
       Kind::DeclinedPath},
      {"a dead wire is no usable answer", {{0, fail(ErrorKind::Transport, "line closed")}}, Kind::NoUsableAnswer},
      {"silence", {{119'999, std::nullopt}, {1, std::nullopt}}, Kind::NoUsableAnswer, std::nullopt, false,
       "the peer never answered which path to take within 120s", 0, 120'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    testing::SteppedClock clock;
    testing::LogCapture logs;
    GuidanceRegistry registry;
    testing::FakeControlTransport wire(testing::FakeTransportFlags{.sealed = true});
    PathAskRequest req;
    req.transfer_id = kId;
    req.lane = GuidedLane::LanDirect;
    req.offered = {GuidedLane::LanDirect, GuidedLane::ServerP2p};
    req.negotiation_deadline_ms = clock.mono_ms() + kBound;
    // The counter is a running total that earlier cases may have raised, so the case compares the
    // growth from here on.
    const auto waited_before = prompt_wait_total_ns();
    std::optional<Result<PeerPathAnswer>> got;
    testing::spawn_awaitable(io, ask_peer_path(wire, req, registry, clock, kBound), got);
    for (const auto& s : c.steps) {
      // An io_context that ran out of work is stopped, and poll would then return without running
      // anything; restart makes it usable for the next round.
      io.restart();
      io.poll();
      // Checked before the step acts, so it proves that the steps so far did not finish the ask
      // too early.
      EXPECT_FALSE(got);
      clock.advance(s.advance_ms);
      if (s.line) wire.push(*s.line);
    }
    // The loop polls before it advances, so the effect of the last step is seen only after this
    // extra round.
    io.restart();
    io.poll();
    ASSERT_TRUE(got);
    EXPECT_EQ(logs.count("skipped a control line while waiting for the peer's path answer"), c.skipped);
    // Nanoseconds to milliseconds: the hold case must add 100,000,000,000 ns, which gives 100,000.
    EXPECT_EQ((prompt_wait_total_ns() - waited_before) / 1'000'000, c.waited_ms);
    if (!c.error.empty()) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error(), (QvError{ErrorKind::PathDecisionTimedOut, c.error}));
      continue;
    }
    ASSERT_TRUE(*got) << got->error().text;
    EXPECT_EQ((*got)->kind, c.kind);
    EXPECT_EQ((*got)->lane, c.lane);
    EXPECT_EQ((*got)->peer_caps.has_value(), c.caps_kept);
  }
}

TEST(PathAsk, TheAskNamesTheLaneItsOffersAndOnlyKnownReasons) {
  struct Case {
    std::optional<std::string> why;
    std::optional<std::string> sent_why;
  };
  // "not-reachable" goes out unchanged, while "peer-wifi-off" is left out of the ask instead of
  // failing it.
  for (const auto& c : {Case{"not-reachable", "not-reachable"}, Case{"peer-wifi-off", std::nullopt},
                        Case{std::nullopt, std::nullopt}}) {
    boost::asio::io_context io;
    testing::SteppedClock clock;
    GuidanceRegistry registry;
    testing::FakeControlTransport wire(testing::FakeTransportFlags{.sealed = true});
    // The reply is queued before the ask starts, so the call can finish in one run without moving
    // the clock.
    wire.push(answer("server-p2p", "user-choice"));
    PathAskRequest req;
    req.transfer_id = kId;
    req.lane = GuidedLane::ServerP2p;
    req.offered = {GuidedLane::ServerP2p};
    req.summary = TransferSummary{"a.txt", 10, 1};
    req.internet_why = c.why;
    req.negotiation_deadline_ms = clock.mono_ms() + kBound;
    auto got = testing::run_awaitable(io, ask_peer_path(wire, req, registry, clock, kBound));
    // The outer check says that the coroutine finished, the inner one that it returned an answer
    // and not an error.
    ASSERT_TRUE(got && *got);
    const auto sent = wire.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& ask = std::get<wires::PathSwitch>(sent[0]);
    EXPECT_EQ(ask.session_id, kId);
    EXPECT_EQ(ask.path, "server-p2p");
    EXPECT_EQ(ask.reason, "user-choice");
    EXPECT_EQ(ask.seq, 1u);
    EXPECT_EQ(ask.offers, std::vector<std::string>{"server-p2p"});
    // The wire summary carries the two numbers in the opposite order, 1 before 10, and has no
    // place for the file name.
    EXPECT_EQ(ask.summary, (wires::PathSwitchSummary{1, 10}));
    EXPECT_EQ(ask.why, c.sent_why);
    EXPECT_FALSE(ask.caps);  // the empty advert is not sent
  }
}

TEST(PathAsk, ALaneThatWouldNotOpenHereAsksToEnableIt) {
  struct Case {
    GuidedLane lane;
    GuidedMechanism mechanism;
    std::optional<std::string> grant;
  };
  // Both cases get the same hints. The peer-wifi step keeps the mechanism and the grant; the LAN
  // step falls back to Unassisted with no grant but still shows the reason.
  const NotOpenableHints hints{GuidedMechanism::SystemPrompt, std::string("wifi is off"), std::string("location")};
  for (const auto& c : {Case{GuidedLane::PeerWifi, GuidedMechanism::SystemPrompt, std::string("location")},
                        Case{GuidedLane::LanDirect, GuidedMechanism::Unassisted, std::nullopt}}) {
    SCOPED_TRACE(guided_lane_text(c.lane));
    GuidanceRegistry registry;
    std::vector<GuidedStep> got;
    registry.attach_step_sink(kId, std::string("Ann"), std::nullopt,
                              std::make_shared<std::function<void(std::string, GuidedStep)>>(
                                  [&](std::string, GuidedStep s) { got.push_back(std::move(s)); }));
    // The cast relies on PeerAnswer using the same number as the accepted lane, so the two enums
    // must be renumbered together.
    registry.guidance_record_answer(kId, static_cast<PeerAnswer>(static_cast<std::uint8_t>(c.lane)));
    // Drops whatever the calls above delivered, so the size check counts the steps of the raise
    // alone.
    got.clear();
    raise_lane_not_openable(registry, kId, c.lane, hints);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lane, c.lane);
    EXPECT_EQ(got[0].action, GuidedAction::Enable);
    EXPECT_EQ(got[0].mechanism, c.mechanism);
    EXPECT_EQ(got[0].reason, "wifi is off");
    EXPECT_EQ(got[0].grant, c.grant);
    EXPECT_EQ(got[0].peer_name, "Ann");
    EXPECT_EQ(got[0].peer_answer, static_cast<PeerAnswer>(static_cast<std::uint8_t>(c.lane)));
  }
}

}  // namespace detail_path_ask_test
}  // namespace qv::sessions::guidance
