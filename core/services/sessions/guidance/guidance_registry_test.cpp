/*
 * Drives the registry through its public calls and checks what comes out: delivered steps, woken
 * waiters and the values its readers return. Each registry test builds its own GuidanceRegistry
 * instead of using global(), so nothing carries over between tests. Steps are observed through a
 * sink that appends to a shared vector, wakes through a waiter taken before the action under test.
 * Within a test the calls build on each other, so their order is part of what is checked.
 */
#include "core/services/sessions/guidance/guidance_registry.h"

#include <gtest/gtest.h>

#include "core/wires/control/path_messages.h"
#include "testing/log_capture.h"

namespace qv::sessions {
namespace detail_guidance_registry_test {

// The lambda holds its own reference to the vector, so the registry may keep the sink for as long
// as it likes while the test reads the same vector. The transfer id is dropped.
StepSink counting_sink(std::shared_ptr<std::vector<GuidedStep>> got) {
  return std::make_shared<std::function<void(std::string, GuidedStep)>>(
      [got](std::string, GuidedStep s) { got->push_back(std::move(s)); });
}

// Fields not set here keep their defaults, so two calls with the same arguments give equal steps;
// the repeated-step check relies on that.
GuidedStep step(GuidedAction a, GuidedLane lane = GuidedLane::LanDirect) {
  GuidedStep s;
  s.action = a;
  s.lane = lane;
  return s;
}

TEST(GuidanceRegistry, TheCapEvictsTheOldestIdleEntry) {
  struct Case {
    const char* name;
    // Makes entry i live (a sink or a chosen lane) or not.
    std::function<void(GuidanceRegistry&, int)> fill;
    // Counted after 64 fills plus the id "new": 64 when one entry made room, 65 when none could.
    std::size_t size_after;
    bool first_kept;
    std::size_t warnings;
  };
  auto sink = counting_sink(std::make_shared<std::vector<GuidedStep>>());
  const Case cases[] = {
      {"idle entries: the oldest goes", [](GuidanceRegistry& g, int i) { g.set_pair_lanes(std::to_string(i), {}); },
       64, false, 0},
      {"the oldest has a sink: the next oldest idle goes",
       [&](GuidanceRegistry& g, int i) {
         // Entry 0 is the oldest but has a sink, so eviction has to pass over it and take entry 1.
         if (i == 0) {
           g.attach_step_sink("0", std::nullopt, std::nullopt, sink);
         } else {
           g.set_pair_lanes(std::to_string(i), {});
         }
       },
       64, true, 0},
      {"every entry live: nothing goes",
       [](GuidanceRegistry& g, int i) { g.propose_chosen_lane(std::to_string(i), GuidedLane::PeerWifi, false); }, 65,
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::LogCapture logs;
    GuidanceRegistry g;
    // 64 is kCap, so the loop fills the registry exactly and "new" is the first id over the cap.
    // In the idle case "0" goes and "new" comes: 64 - 1 + 1 = 64.
    for (int i = 0; i < 64; ++i) c.fill(g, i);
    g.set_pair_lanes("new", {});
    EXPECT_EQ(g.tracked_count(), c.size_after);
    EXPECT_EQ(g.is_tracked("0"), c.first_kept);
    EXPECT_TRUE(g.is_tracked("new"));
    // Matches the registry's own wording, so rewording that warning means changing it here too.
    EXPECT_EQ(logs.count("every tracked negotiation is live — the cap evicted nothing"), c.warnings);
  }
}

TEST(GuidanceRegistry, StepsAreDeliveredOncePerChange) {
  auto got = std::make_shared<std::vector<GuidedStep>>();
  std::int64_t now = 1000;
  GuidanceRegistry g([&] { return now; });
  g.attach_step_sink("t", std::string("Ann"), std::nullopt, counting_sink(got));
  EXPECT_TRUE(g.raise_step("t", step(GuidedAction::Enable), "c"));
  EXPECT_FALSE(g.raise_step("t", step(GuidedAction::Enable), "c"));  // the same step again
  GuidedStep reasoned = step(GuidedAction::Enable);
  reasoned.reason = "wifi";
  now = 2000;
  EXPECT_TRUE(g.raise_step("t", reasoned, "c"));  // only the reason changed
  EXPECT_TRUE(g.raise_step("t", step(GuidedAction::Retry), "c"));
  // Enable, Enable with a reason, and Retry; the repeated Enable added nothing.
  EXPECT_EQ(got->size(), 3u);
  // A switch-to step never carries a summary.
  GuidedStep with_summary = step(GuidedAction::SwitchTo, GuidedLane::PeerWifi);
  with_summary.summary = TransferSummary{std::string("a"), 1, 1};
  g.raise_step("t", with_summary, "c");
  EXPECT_FALSE(got->back().summary);
  // Without a sink a step is kept but not delivered.
  EXPECT_FALSE(g.raise_step("quiet", step(GuidedAction::Enable), "c"));
  // The false above means undelivered, not refused: raise_step began tracking an id it had never
  // seen and holds its step.
  EXPECT_TRUE(g.has_lane_steps("quiet"));
}

TEST(GuidanceRegistry, InboundSwitchesApplyOnlyNewerSequenceNumbers) {
  auto got = std::make_shared<std::vector<GuidedStep>>();
  GuidanceRegistry g;
  g.attach_step_sink("t", std::nullopt, std::nullopt, counting_sink(got));
  wires::PathSwitch sw;
  sw.path = "lan-direct";
  sw.seq = 0;
  // The last seen number starts at 0 and only a larger one counts, so a peer's numbering has to
  // start at 1.
  g.apply_inbound_switch("t", sw);  // 0 is never applied
  EXPECT_TRUE(got->empty());
  sw.seq = 1;
  g.apply_inbound_switch("t", sw);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->back().action, GuidedAction::SwitchTo);
  sw.path = "server-p2p";
  // The path differs from the applied one and is still ignored: the number decides, not the
  // content.
  g.apply_inbound_switch("t", sw);  // stale: same seq
  EXPECT_EQ(got->size(), 1u);
  sw.seq = 2;
  g.apply_inbound_switch("t", sw);  // the internet before consent asks for it
  EXPECT_EQ(got->back().action, GuidedAction::ConsentInternet);
  sw.path = "carrier-pigeon";
  sw.seq = 3;
  g.apply_inbound_switch("t", sw);
  // Still the switch-to and the consent step: an unknown path name yields no step even with a
  // newer number.
  EXPECT_EQ(got->size(), 2u);
}

TEST(GuidanceRegistry, ADeclineClosesTheNegotiation) {
  GuidanceRegistry g;
  // No earlier call is needed: recording the answer starts tracking the id and closes its
  // negotiation at once.
  g.guidance_record_answer("t", PeerAnswer::DeclinedTransfer);
  EXPECT_EQ(g.guidance_state_of("t"), NegotiationState::DeclinedByPeer);
  EXPECT_TRUE(std::holds_alternative<DeclinedBy>(g.take_decision("t")));
  g.guidance_negotiation_ended("t", false);
  EXPECT_FALSE(g.is_tracked("t"));
  // An ended negotiation reads as no state at all, which callers can tell apart from Open.
  EXPECT_EQ(g.guidance_state_of("t"), std::nullopt);
}

TEST(GuidanceRegistry, ReadersOfTheChoice) {
  GuidanceRegistry g;
  EXPECT_EQ(g.pick_outcome("t").state, PickState::NotTracked);
  EXPECT_TRUE(std::holds_alternative<NotTracked>(g.usable_chosen_lane("t", {})));
  EXPECT_FALSE(g.is_tracked("t"));  // readers never create entries
  g.set_pair_lanes("t", {GuidedLane::LanDirect});
  EXPECT_EQ(g.pick_outcome("t").state, PickState::NoDecision);
  EXPECT_EQ(g.awaiting_choice("t"), true);
  // Asking for consent also makes server-p2p the chosen lane, so the outcome moves from NoDecision
  // to InternetNotAllowed.
  g.ask_internet_consent("t");
  EXPECT_EQ(g.pick_outcome("t").state, PickState::InternetNotAllowed);
  // Being usable now is not enough: without consent server-p2p is withheld, and the answer is
  // "tracked, no lane".
  EXPECT_TRUE(std::holds_alternative<std::monostate>(g.usable_chosen_lane("t", {GuidedLane::ServerP2p})));
  g.propose_chosen_lane("t", GuidedLane::LanDirect, true);  // a lane is set already: only the consent lands
  EXPECT_EQ(g.pick_outcome("t").lane, GuidedLane::ServerP2p);
  // The chosen server-p2p is not in the usable list, but once consent is given it is also the
  // fallback, so it is returned anyway.
  EXPECT_EQ(std::get<GuidedLane>(g.usable_chosen_lane("t", {GuidedLane::LanDirect})), GuidedLane::ServerP2p);
  // Unlike propose_chosen_lane, this replaces a lane that is already set.
  g.set_chosen_lane("t", GuidedLane::LanDirect);
  EXPECT_EQ(std::get<GuidedLane>(g.usable_chosen_lane("t", {GuidedLane::LanDirect})), GuidedLane::LanDirect);
  EXPECT_TRUE(std::holds_alternative<GuidedLane>(g.take_decision("t")));
  // take_decision handed the lane out and cleared it, while the entry itself stays tracked.
  EXPECT_EQ(g.negotiation_flags("t")->lane_chosen, false);
}

TEST(GuidanceRegistry, DecisionsWakeTheWaitersOfThatMomentOnly) {
  wires::PathSwitch sw;
  sw.path = "peer-wifi";
  sw.seq = 1;
  struct Case {
    const char* name;
    // Left null when a case needs no earlier state.
    std::function<void(GuidanceRegistry&)> prepare;  // before the waiter is taken
    std::function<void(GuidanceRegistry&)> act;
    bool wakes;
  };
  const Case cases[] = {
      {"a peer answer", nullptr, [](GuidanceRegistry& g) { g.guidance_record_answer("t", PeerAnswer::DeclinedPath); },
       true},
      {"an inbound switch", nullptr, [&](GuidanceRegistry& g) { g.apply_inbound_switch("t", sw); }, true},
      {"a stale inbound switch", [&](GuidanceRegistry& g) { g.apply_inbound_switch("t", sw); },
       [&](GuidanceRegistry& g) { g.apply_inbound_switch("t", sw); }, false},
      {"a local decline", nullptr, [](GuidanceRegistry& g) { g.decline_here("t"); }, true},
      {"a proposed lane", nullptr, [](GuidanceRegistry& g) { g.propose_chosen_lane("t", GuidedLane::LanDirect, false); },
       true},
      {"consent without a lane", nullptr, [](GuidanceRegistry& g) { g.propose_chosen_lane("t", std::nullopt, true); },
       true},
      {"a proposal that changes nothing",
       [](GuidanceRegistry& g) { g.propose_chosen_lane("t", GuidedLane::LanDirect, true); },
       [](GuidanceRegistry& g) { g.propose_chosen_lane("t", GuidedLane::PeerWifi, true); }, false},
      {"lanes and the wifi role are no decision", nullptr,
       [](GuidanceRegistry& g) {
         g.set_pair_lanes("t", {GuidedLane::LanDirect});
         g.set_wifi_role("t", WifiRole::Join);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the id "t", so a fresh registry keeps one case's choice or sequence number
    // from affecting the next.
    GuidanceRegistry g;
    // Calling an empty std::function would throw.
    if (c.prepare) c.prepare(g);
    auto wake = g.negotiation_wake("t");
    // Has to come before act: a waiter sees only the notifies that follow it.
    auto before = wake->waiter();
    c.act(g);
    EXPECT_EQ(before.notified(), c.wakes);
    // A waiter taken after the decision has nothing to wake for.
    EXPECT_FALSE(g.negotiation_wake("t")->waiter().notified());
  }
  // The handle outlives the entry it came from.
  GuidanceRegistry g;
  // The handle shares ownership of the notifier, so forgetting the entry drops only the registry's
  // reference and later notifies still reach waiters.
  auto wake = g.negotiation_wake("gone");
  g.forget_negotiation("gone");
  auto w = wake->waiter();
  wake->notify();
  EXPECT_TRUE(w.notified());
}

TEST(GuidanceRegistry, TheEntryViewCopiesWithoutCreating) {
  GuidanceRegistry g;
  EXPECT_EQ(g.negotiation_view("t"), std::nullopt);
  EXPECT_FALSE(g.is_tracked("t"));
  auto sink = counting_sink(std::make_shared<std::vector<GuidedStep>>());
  g.attach_step_sink("t", std::string("Ann"), TransferSummary{std::string("a.txt"), 5, 1}, sink);
  g.set_pair_lanes("t", {GuidedLane::ServerP2p});
  g.set_internet_why("t", InternetWhy::NotReachable);
  g.add_failed_lane("t", GuidedLane::PeerWifi);
  // This is also where the chosen server-p2p expected below comes from.
  g.ask_internet_consent("t");
  g.decline_here("t");
  // Comes after the local decline on purpose: the answer is recorded, but the state stays
  // DeclinedHere.
  g.guidance_record_answer("t", PeerAnswer::DeclinedPath);
  auto v = g.negotiation_view("t");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->peer_name, "Ann");
  EXPECT_EQ(v->summary->file_count, 1u);
  EXPECT_TRUE(v->has_step_sink);
  EXPECT_EQ(v->lanes, std::vector<GuidedLane>{GuidedLane::ServerP2p});
  EXPECT_EQ(v->failed_lanes, std::vector<GuidedLane>{GuidedLane::PeerWifi});
  EXPECT_EQ(v->internet_why, InternetWhy::NotReachable);
  EXPECT_EQ(v->internet_consent, InternetConsent::Asked);
  EXPECT_EQ(v->chosen_lane, GuidedLane::ServerP2p);
  EXPECT_EQ(v->negotiation_state, NegotiationState::DeclinedHere);
  EXPECT_EQ(v->peer_answer, PeerAnswer::DeclinedPath);
  // Attaching again replaces the earlier sink, and a null one counts as having none.
  g.attach_step_sink("t", std::nullopt, std::nullopt, nullptr);
  EXPECT_FALSE(g.negotiation_view("t")->has_step_sink);
}

TEST(GuidanceRegistry, FinalLane) {
  TrackedNegotiation n;
  EXPECT_EQ(n.final_lane(), GuidedLane::ServerP2p);
  // Listed out of order, so taking the first element would give peer-wifi; the lowest enum value,
  // lan-direct, has to win.
  n.lanes = {GuidedLane::PeerWifi, GuidedLane::LanDirect};
  EXPECT_EQ(n.final_lane(), GuidedLane::LanDirect);
  // An explicit choice wins even though it is not among the lanes.
  n.chosen_lane = GuidedLane::ServerP2p;
  EXPECT_EQ(n.final_lane(), GuidedLane::ServerP2p);
}

}  // namespace detail_guidance_registry_test
}  // namespace qv::sessions
