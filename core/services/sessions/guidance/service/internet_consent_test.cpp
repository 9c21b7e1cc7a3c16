#include "core/services/sessions/guidance/service/internet_consent.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::sessions::guidance {
namespace detail_internet_consent_test {

constexpr const char* kId = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
constexpr std::uint64_t kWait = 30'000;
using L = GuidedLane;

TEST(InternetConsent, DecidesAsksAndFallsBack) {
  struct Case {
    const char* name;
    LaneList ranked;
    std::optional<L> chosen;
    bool start_unasked;
    std::function<void(GuidanceRegistry&)> before;  // the entry as the pick found it
    std::function<void(GuidanceRegistry&)> answer;  // what the user does while asked; null: nothing
    ConsentOutcome want;
    std::vector<GuidedAction> steps;  // delivered, in order
    std::uint64_t waited_ms = 0;
    const char* log = nullptr;
  };
  auto tracked = [](LaneList lanes, std::optional<WifiRole> role = std::nullopt) {
    return [lanes, role](GuidanceRegistry& g) {
      g.attach_step_sink(kId, std::string("Ann"), std::nullopt,
                         std::make_shared<std::function<void(std::string, GuidedStep)>>([](std::string, GuidedStep) {}));
      g.set_pair_lanes(kId, lanes);
      if (role) g.set_wifi_role(kId, *role);
    };
  };
  const std::vector<Case> cases = {
      {"a chosen LAN lane needs no consent", {L::ServerP2p}, L::LanDirect, false, tracked({L::ServerP2p}), nullptr,
       {OutcomeCode::GoOn, L::LanDirect}},
      {"no choice, no internet: the ranked default", {L::LanDirect, L::ServerP2p}, std::nullopt, false,
       tracked({L::LanDirect, L::ServerP2p}), nullptr, {OutcomeCode::RankedDefault}},
      {"nobody can be asked", {L::ServerP2p}, std::nullopt, false,
       [](GuidanceRegistry& g) { g.set_pair_lanes(kId, {L::ServerP2p}); }, nullptr, {OutcomeCode::RankedDefault}},
      {"not tracked", {L::ServerP2p}, L::ServerP2p, false, nullptr, nullptr, {OutcomeCode::GoOn, L::ServerP2p}},
      {"the only lane on offer starts unasked", {L::ServerP2p}, std::nullopt, true, tracked({L::ServerP2p}), nullptr,
       {OutcomeCode::GoOn, L::ServerP2p}, {}, 0, "the internet is the only lane on offer — the send starts on it unasked"},
      {"asked, nobody answers", {L::ServerP2p}, std::nullopt, false, tracked({L::ServerP2p}), nullptr,
       {OutcomeCode::NoConsent}, {GuidedAction::ConsentInternet}, kWait,
       "nobody answered the internet-consent question — the send does not start on it"},
      {"asked, the user allows it", {L::ServerP2p}, std::nullopt, false, tracked({L::ServerP2p}),
       [](GuidanceRegistry& g) { g.propose_chosen_lane(kId, L::ServerP2p, true); }, {OutcomeCode::GoOn, L::ServerP2p},
       {GuidedAction::ConsentInternet}, 1'000},
      {"refused: the best other lane with its Wi-Fi role", {L::PeerWifi, L::ServerP2p}, L::ServerP2p, false,
       tracked({L::PeerWifi, L::ServerP2p}, WifiRole::Host), nullptr, {OutcomeCode::GoOn, L::PeerWifi},
       {GuidedAction::ConsentInternet, GuidedAction::Host}, kWait},
      {"declined here earlier: no question", {L::ServerP2p}, std::nullopt, false,
       [&](GuidanceRegistry& g) {
         tracked({L::ServerP2p})(g);
         g.decline_here(kId);
       },
       nullptr, {OutcomeCode::Declined, std::nullopt, Decliner::Local}},
      {"declined by the peer earlier", {L::ServerP2p}, std::nullopt, false,
       [](GuidanceRegistry& g) { g.guidance_record_answer(kId, PeerAnswer::DeclinedTransfer); }, nullptr,
       {OutcomeCode::Declined, std::nullopt, Decliner::Peer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    qv::testing::SteppedClock clock;
    qv::testing::LogCapture logs;
    GuidanceRegistry registry;
    if (c.before) c.before(registry);
    auto steps = std::make_shared<std::vector<GuidedAction>>();
    if (auto v = registry.negotiation_view(kId); v && v->has_step_sink) {
      registry.attach_step_sink(kId, std::nullopt, std::nullopt,
                                std::make_shared<std::function<void(std::string, GuidedStep)>>(
                                    [steps](std::string, GuidedStep s) { steps->push_back(s.action); }));
    }
    auto wire = std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.sealed = true});
    const auto waited_before = prompt_wait_total_ns();
    std::optional<ConsentOutcome> got;
    qv::testing::spawn_awaitable(
        io, internet_consent(ConsentRequest{kId, c.ranked, wire, c.chosen, c.start_unasked}, registry, clock, kWait),
        got);
    io.restart();
    io.poll();
    if (!got && c.answer) {
      clock.advance(1'000);
      c.answer(registry);
    } else if (!got) {
      clock.advance(kWait);
    }
    io.restart();
    io.poll();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(*steps, c.steps);
    EXPECT_EQ((prompt_wait_total_ns() - waited_before) / 1'000'000, c.waited_ms);
    // The peer is told to hold exactly when the user is asked.
    const bool asked = !c.steps.empty();
    EXPECT_EQ(wire->sent().size(), asked ? 1u : 0u);
    if (c.log) EXPECT_EQ(logs.count(c.log), 1u);
    if (c.start_unasked) EXPECT_EQ(registry.negotiation_view(kId)->internet_consent, InternetConsent::Asked);
  }
}

}  // namespace detail_internet_consent_test
}  // namespace qv::sessions::guidance
