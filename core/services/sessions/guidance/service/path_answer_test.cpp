/*
 * Runs answer_path_ask against a real registry, a fake wire and a clock that moves when told to,
 * then checks the outcome, the path-switches sent and the steps raised. start spawns the coroutine
 * and polls it as far as it gets. A test that finds it waiting makes a decision through the
 * command bodies or advances the clock, and must call drive again, because the io_context runs
 * handlers only while it is polled.
 */
#include "core/services/sessions/guidance/service/path_answer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/services/sessions/guidance/commands/guidance_commands.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::sessions::guidance {
namespace detail_path_answer_test {

constexpr std::string_view kId = "00112233445566778899aabbccddeeff";

// The sink captures this and the context points at the members, so the object has to stay in place
// until the outcome is in.
struct Asked {
  boost::asio::io_context ctx;
  qv::testing::SteppedClock clock;
  GuidanceRegistry registry;
  qv::testing::FakeControlTransport wire;
  std::vector<GuidedStep> steps;
  // Empty for as long as the coroutine is suspended.
  std::optional<PathAskOutcome> outcome;

  void start(std::string path, std::vector<std::string> offers, bool same_account, std::uint64_t budget_ms = 60'000) {
    PathAskContext c;
    c.transfer_id = std::string(kId);
    c.ask.session_id = std::string(kId);
    c.ask.path = std::move(path);
    c.ask.offers = std::move(offers);
    // Two files and 5000 bytes; the accepted internet cases expect that 5000 back.
    c.ask.summary = wires::PathSwitchSummary{2, 5000};
    c.same_account = same_account;
    c.negotiation_deadline_ms = clock.mono_ms() + budget_ms;
    // peer_transfer is left null, so no row is armed in these tests, and internet_flag keeps its
    // default of 1.
    c.peer_device_id = "peer";
    c.peer_name = "Beta";
    c.sink = std::make_shared<std::function<void(std::string, GuidedStep)>>(
        [this](std::string, GuidedStep s) { steps.push_back(std::move(s)); });
    c.wire = &wire;
    c.registry = &registry;
    c.clock = &clock;
    qv::testing::spawn_awaitable(ctx, answer_path_ask(std::move(c)), outcome);
    drive();
  }
  void drive() {
    // An io_context that ran out of work counts as stopped, and poll would return at once without
    // the restart.
    ctx.restart();
    ctx.poll();
  }
  // (path, reason) of every path-switch sent.
  std::vector<std::pair<std::string, std::string>> answers() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : wire.sent()) {
      if (const auto* p = std::get_if<wires::PathSwitch>(&m)) out.emplace_back(p->path, p->reason);
    }
    return out;
  }
};

using Answers = std::vector<std::pair<std::string, std::string>>;

TEST(PathAnswer, AnswersAtOnceWhatNeedsNobody) {
  struct Case {
    const char* name;
    std::string path;
    bool same_account;
    Answers sent;
    std::optional<std::uint64_t> internet_bytes;
  };
  // The unknown lane is refused under server-p2p even though lan-direct was offered, and it
  // reports no bytes because nothing was accepted.
  const std::vector<Case> cases = {
      {"a lane this build does not know", "carrier-pigeon", false, {{"server-p2p", "peer-declined"}}, std::nullopt},
      {"the account's own device asks for the internet", "server-p2p", true, {{"server-p2p", "user-choice"}}, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asked a;
    a.start(c.path, {"lan-direct"}, c.same_account);
    ASSERT_TRUE(a.outcome);
    EXPECT_EQ(*a.outcome, (PathAskOutcome{true, c.internet_bytes}));
    EXPECT_EQ(a.answers(), c.sent);
    EXPECT_TRUE(a.steps.empty()) << "no card";
  }
}

TEST(PathAnswer, TheUsersDecisionOnTheRaisedStepIsTheAnswer) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void(GuidanceRegistry&)> decide;
    GuidedAction asked_with;
    PathAskOutcome outcome;
    Answers sent;
  };
  // The lambdas below capture this by reference, so it has to outlive the cases.
  const std::string id(kId);
  const std::vector<Case> cases = {
      {"a friend's internet ask granted", "server-p2p",
       [&](auto& r) { ASSERT_TRUE(choose_transfer_path_body(r, id, GuidedLane::ServerP2p, true)); },
       GuidedAction::ConsentInternet, {true, 5000}, {{"server-p2p", "user-choice"}}},
      {"the internet chosen without consent", "server-p2p",
       [&](auto& r) { ASSERT_TRUE(choose_transfer_path_body(r, id, GuidedLane::ServerP2p, false)); },
       GuidedAction::ConsentInternet, {true, std::nullopt}, {{"server-p2p", "peer-declined"}}},
      {"another lane picked", "lan-direct",
       [&](auto& r) { ASSERT_TRUE(choose_transfer_path_body(r, id, GuidedLane::LanDirect, false)); },
       GuidedAction::SwitchTo, {true, std::nullopt}, {{"lan-direct", "user-choice"}}},
      {"the transfer declined", "lan-direct", [&](auto& r) { ASSERT_TRUE(decline_transfer_body(r, id)); },
       GuidedAction::SwitchTo, {true, std::nullopt}, {{"lan-direct", "transfer-declined"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asked a;
    a.start(c.path, {"lan-direct", "no-such-lane", "server-p2p"}, false);
    ASSERT_FALSE(a.outcome) << "waits for the user";
    ASSERT_FALSE(a.steps.empty());
    EXPECT_EQ(a.steps.front().action, c.asked_with);
    // no-such-lane has been dropped, and the asked lane, already among the offers, is not listed
    // twice.
    EXPECT_EQ(a.registry.negotiation_view(kId)->lanes, (std::vector<GuidedLane>{GuidedLane::LanDirect, GuidedLane::ServerP2p}));
    c.decide(a.registry);
    // The decision sits in the registry until this poll resumes the coroutine, which then sends
    // the answer.
    a.drive();
    ASSERT_TRUE(a.outcome);
    EXPECT_EQ(*a.outcome, c.outcome);
    EXPECT_EQ(a.answers(), c.sent);
  }
}

TEST(PathAnswer, NobodyAnsweringBeforeTheDeadlineSendsNothing) {
  Asked a;
  a.start("lan-direct", {}, false, 1'000);
  ASSERT_FALSE(a.outcome);
  // Lands exactly on the deadline, which already counts as passed.
  a.clock.advance(1'000);
  a.drive();
  ASSERT_TRUE(a.outcome);
  EXPECT_FALSE(a.outcome->answered);
  EXPECT_TRUE(a.answers().empty());
}

}  // namespace detail_path_answer_test
}  // namespace qv::sessions::guidance
