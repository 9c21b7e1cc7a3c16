/*
 * Pins the heal back-off and the bound visitor to worked values. The back-off tests compare
 * heal_backoff and heal_exhausted with the defaults and with shortened bounds, and the last test
 * runs for_each_bound over the struct itself.
 */
#include "core/services/sessions/timeouts/session_timeouts.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qv::sessions {
namespace {

TEST(HealBackoff, GrowsByThreeUpToThirtySecondsThenIsExhaustedAfterFive) {
  const SessionTimeouts t;
  const struct {
    std::uint32_t attempts;
    long long seconds;
    bool exhausted;
  } cases[] = {{0, 1, false}, {1, 3, false}, {2, 9, false}, {3, 27, false}, {4, 30, false},
               {5, 30, true}, {60, 30, true}, {0xffffffffu, 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    // Four steps reach 81 s, above the cap, so the loop ends there and even the largest count
    // returns 30 s at once.
    EXPECT_EQ(heal_backoff(c.attempts, t), std::chrono::seconds(c.seconds));
    EXPECT_EQ(heal_exhausted(c.attempts, t), c.exhausted);
  }
}

TEST(HealBackoff, FollowsShortenedBounds) {
  SessionTimeouts t;
  t.heal_backoff_first = std::chrono::milliseconds(10);
  t.heal_backoff_cap = std::chrono::milliseconds(50);
  t.heal_attempts_max = 2;
  EXPECT_EQ(heal_backoff(0, t).count(), 10);
  EXPECT_EQ(heal_backoff(1, t).count(), 30);
  // 10 times 3 twice is 90, cut to 50.
  EXPECT_EQ(heal_backoff(2, t).count(), 50);
  EXPECT_FALSE(heal_exhausted(1, t));
  EXPECT_TRUE(heal_exhausted(2, t));
}

TEST(SessionTimeoutsNames, EveryBoundHasOneDistinctName) {
  SessionTimeouts t;
  std::set<std::string> names;
  std::size_t visited = 0;
  for_each_bound(t, [&](std::string_view name, auto&) {
    ++visited;
    names.emplace(name);
  });
  EXPECT_EQ(names.size(), visited);
  // The struct holds nothing but bounds, each visited once: a member left out
  // of the visitor changes the size the visited members add up to.
  std::size_t bytes = 0;
  for_each_bound(t, [&](std::string_view, auto& m) { bytes += sizeof(m); });
  // Holds only without padding: the two 32-bit members sit side by side and together fill eight
  // bytes.
  EXPECT_EQ(bytes, sizeof(SessionTimeouts));
}

}  // namespace
}  // namespace qv::sessions
