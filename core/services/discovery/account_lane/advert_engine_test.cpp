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
      sent.push_back(ip);
      if (s.failing.contains(ip)) return fail(ErrorKind::Transport, "unreachable");
      return {};
    });
    EXPECT_EQ(carried, s.carried);
    EXPECT_EQ(sent, s.sent);
  }
  EXPECT_EQ(logs.count("muting this unicast advert target until the network cost moves"), 1u);
  EXPECT_EQ(logs.count("account-lane unicast advert supplement failed: unreachable"), 12u);
}

}  // namespace advert_engine_test_detail
}  // namespace qv::discovery
