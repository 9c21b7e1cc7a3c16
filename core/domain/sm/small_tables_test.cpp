// guided_step, peer_presence and ble_link: owner-guarded tables whose lines
// and events come out only when the owner flushes.
#include <gtest/gtest.h>

#include "core/domain/sm/ble_link_table.h"
#include "core/domain/sm/guided_step_table.h"
#include "core/domain/sm/peer_presence_table.h"
#include "core/domain/sm/sm_test_util.h"
#include "testing/manual_clock.h"

namespace qv::sm {
namespace detail_small_tables_test {

using Lines = std::vector<std::string>;

TEST(GuidedStepTable, RaiseAndEvict) {
  qv::testing::LogCapture cap;
  GuidedStepTable t;
  // Twice the 16 characters a logged id keeps, so the expected lines below also show the cut.
  const std::string negotiation(32, 'n');
  {
    // Destroying `out` at the end of this inner scope flushes it, which is what fills `cap` for
    // the checks that follow.
    TableOutput out;
    t.raise(negotiation, GuidedLane::PeerWifi, GuidedAction::Enable, 100, "wifi-off", out);
    // The same action again adds no line and keeps the entry time of 100, so the change at 400
    // reports 300 ms, not 250.
    t.raise(negotiation, GuidedLane::PeerWifi, GuidedAction::Enable, 150, "wifi-off", out);
    t.raise(negotiation, GuidedLane::PeerWifi, GuidedAction::ConsentInternet, 400, "needs-internet", out);
    EXPECT_TRUE(cap.events().empty()) << "nothing is written while the owner holds its lock";
    t.evict(negotiation, GuidedLane::PeerWifi, 1'400, out);
    // The row is already gone, so this adds no transition; the first evict reported 1'400 - 400 =
    // 1'000.
    t.evict(negotiation, GuidedLane::PeerWifi, 1'500, out);
  }
  const std::string id(16, 'n');
  EXPECT_EQ(test::transitions(cap),
            (Lines{test::line("guided_step", id, "peer-wifi", "", "None", "Some(Enable)", 0, "wifi-off"),
                   test::line("guided_step", id, "peer-wifi", "", "Some(Enable)", "Some(ConsentInternet)", 300,
                              "needs-internet"),
                   test::line("guided_step", id, "peer-wifi", "", "Some(ConsentInternet)", "None", 1'000,
                              "evicted")}));
}

TEST(PeerPresenceTable, LogsOnlyChangesAndRemovesAtTheClocksTime) {
  qv::testing::ManualClock clock{1'700'000'000'000, 5'000};
  qv::testing::LogCapture cap;
  PeerPresenceTable t{clock};
  TableOutput out;
  t.update("dev", true, 5'000, "merge", out);
  // Seen again is no change, so the row's time stays 5'000 and the loss at 6'000 reports 1'000 ms.
  t.update("dev", true, 5'500, "merge", out);
  t.update("dev", false, 6'000, "leg-lost", out);
  // `remove` takes no time argument. The clock's second value is now 8'000, and 8'000 - 6'000
  // gives the 2'000 ms expected.
  clock.advance(3'000);
  t.remove("dev", "dropped", out);
  t.remove("dev", "dropped", out);
  out.flush();
  EXPECT_EQ(test::transitions(cap),
            (Lines{test::line("peer_presence", "dev", "", "", "None", "Some(Seen)", 0, "merge"),
                   test::line("peer_presence", "dev", "", "", "Some(Seen)", "Some(Stale)", 1'000, "leg-lost"),
                   test::line("peer_presence", "dev", "", "", "Some(Stale)", "None", 2'000, "dropped")}));
}

TEST(BleLinkTable, ChangesAreLoggedAndSentAsLinkStates) {
  qv::testing::LogCapture cap;
  // Declared before the output so that it is still listening when the output's destructor flushes.
  test::ListenerScope listener;
  BleLinkTable t;
  {
    TableOutput out;
    t.upsert("peer", BleLinkState::Dialing, 0, "dial", out);
    t.upsert("peer", BleLinkState::Dialing, 10, "dial", out);
    t.upsert("peer", BleLinkState::Up, 100, "linked", out);
    t.upsert("peer", BleLinkState::UpAuth, 150, "authenticated", out);
    // Unproven is a state of its own in the table but reaches listeners as "link up", the phase Up
    // also sends.
    t.upsert("peer", BleLinkState::Unproven, 200, "net-cost-changed", out);
    t.upsert("peer", BleLinkState::Abandoned, 300, "abandon", out);
    t.remove("peer", 350, "link-end", out);
    EXPECT_TRUE(listener.events().empty()) << "nothing is emitted before the flush";
  }
  const Lines lines = test::transitions(cap);
  // Seven calls leave six lines because the repeated Dialing is dropped. ASSERT stops here on a
  // mismatch, before `lines[5]` could read out of range.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], test::line("ble_link", "peer", "", "", "None", "Some(Dialing)", 0, "dial"));
  EXPECT_EQ(lines[5], test::line("ble_link", "peer", "", "", "Some(Abandoned)", "None", 50, "link-end"));
  EXPECT_EQ(listener.phases(), (Lines{"peer:link dialing", "peer:link up", "peer:link up-auth", "peer:link up",
                                      "peer:link abandoned", "peer:link down"}));
}

TEST(BleLinkTable, ReplaySendsEveryRowsPhase) {
  BleLinkTable t;
  {
    TableOutput out;
    t.upsert("b", BleLinkState::UpAuth, 0, "authenticated", out);
    t.upsert("a", BleLinkState::Dialing, 0, "dial", out);
  }
  // Created after the first output has flushed, so the phases seen below come from the replay
  // alone.
  test::ListenerScope listener;
  TableOutput out;
  t.replay_link_states(out);
  out.flush();
  // Rows come back ordered by key here: "a" precedes "b" although it was added second.
  EXPECT_EQ(listener.phases(), (Lines{"a:link dialing", "b:link up-auth"}));
}

}  // namespace detail_small_tables_test
}  // namespace qv::sm
