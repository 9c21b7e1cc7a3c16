/*
 * Drives UnicastMutes and MulticastGate through tables of steps. Each table runs on one object, so
 * a step starts from the state left by the steps before it and the rows cannot be reordered. A
 * recording callback takes the place of the network and fails for the addresses a row names. Log
 * lines are captured for the whole run and counted at the end, which pins how often a message
 * appears as well as what the calls return.
 */
#include "core/services/discovery/account_lane/advert_engine.h"

#include <set>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace qv::discovery {
namespace advert_engine_test_detail {

TEST(UnicastMutes, FiveFailuresInARowMuteATargetUntilItLeavesTheList) {
  struct Step {
    std::vector<std::string> targets;
    std::set<std::string> failing;
    // Expected result of send_all: true in the rows where at least one send succeeds, false in the
    // two rows where each send fails.
    bool carried;
    std::vector<std::string> sent;  // in order
  };
  const std::string a = "10.0.0.1", b = "10.0.0.2";
  const std::vector<Step> steps = {
      {{a, b}, {a}, true, {a, b}},          // a: 1 failure
      {{a, b}, {a}, true, {a, b}},          // 2
      {{a, b}, {a}, true, {a, b}},          // 3
      {{a, b}, {a}, true, {a, b}},          // 4
      {{a, b}, {}, true, {a, b}},           // a succeeds after 4: back to 0
      {{a, b}, {a}, true, {a, b}},          // 1
      {{a, b}, {a}, true, {a, b}},          // 2
      {{a, b}, {a}, true, {a, b}},          // 3
      {{a, b}, {a}, true, {a, b}},          // 4
      {{a, b}, {a, b}, false, {a, b}},      // a: 5, muted now; b fails once
      {{a, b}, {}, true, {b}},              // a skipped
      {{b}, {}, true, {b}},                 // a left the list
      {{a, b}, {}, true, {a, b}},           // and comes back at 0
      {{a, a}, {a}, false, {a, a}},         // a repeated target counts twice
  };
  qv::testing::LogCapture logs;
  UnicastMutes mutes;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    std::vector<std::string> sent;
    const bool carried = mutes.send_all(s.targets, [&](const std::string& ip) -> Status {
      // Recorded before the outcome is decided, so `sent` also holds the failed sends and lacks
      // just the muted targets.
      sent.push_back(ip);
      if (s.failing.contains(ip)) return fail(ErrorKind::Transport, "unreachable");
      return {};
    });
    EXPECT_EQ(carried, s.carried);
    EXPECT_EQ(sent, s.sent);
  }
  EXPECT_EQ(logs.count("muting this unicast advert target until the network cost moves"), 1u);
  // Rows count from 0: four failures in rows 0 to 3, four in rows 5 to 8, two in row 9 and two in
  // row 13 make 12. The failure that mutes a target is logged here as well.
  EXPECT_EQ(logs.count("account-lane unicast advert supplement failed: unreachable"), 12u);
}

TEST(MulticastGate, WithheldOnlyWhileHiddenWithADarkBeaconAndEachChangeIsLoggedOnce) {
  constexpr const char* kWithheld =
      "account advert MULTICAST leg WITHHELD (DA-1: not discoverable, dark beacon emitting) — LAN presence is now the "
      "dark beacon plus the unicast supplement, so a peer that cannot resolve our beacon tokens cannot see us on LAN";
  constexpr const char* kEmitting = "account advert MULTICAST leg emitting";
  struct Step {
    bool known, visible, dark;
    bool withheld;
  };
  const std::vector<Step> steps = {
      {true, true, true, false},    // first decision: emitting (logged)
      {true, false, false, false},  // hidden, no dark tag: still emitting
      {true, false, true, true},    // withheld (logged)
      {true, false, true, true},
      {false, false, true, false},  // core gone: emitting (logged)
  };
  qv::testing::LogCapture logs;
  MulticastGate gate;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gate.withheld(steps[i].known, steps[i].visible, steps[i].dark), steps[i].withheld);
  }
  // Rows 0 and 4 log the emitting line. Rows 1 and 3 repeat the standing decision and add nothing.
  EXPECT_EQ(logs.count(kEmitting), 2u);
  EXPECT_EQ(logs.count(kWithheld), 1u);
}

}  // namespace advert_engine_test_detail
}  // namespace qv::discovery
