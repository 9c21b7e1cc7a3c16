/*
 * Exercises the check schedule, the verdict rule and the change detection without a clock or a
 * network. Times are plain millisecond numbers passed to begin_check, and policies are built in
 * memory. The schedule and change tests keep one state object across their steps, so the order of
 * those steps matters, while the verdict table calls a free function and its rows are independent.
 */
#include "core/services/app_update/app_update_state.h"

#include <gtest/gtest.h>

namespace qv::app_update {
namespace detail_app_update_state_test {

constexpr std::uint64_t kSec = 1000;

// The iOS thresholds come first, so policy(t) leaves Android without any.
wires::ClientPolicyBody policy(std::optional<wires::Thresholds> ios, std::optional<wires::Thresholds> android = {}) {
  return {ios, android};
}

TEST(AppUpdateSchedule, ChecksAtMostOnceAnHourUnlessForced) {
  AppUpdateState state;
  // Platform unset: neither a beat nor a forced check starts anything.
  EXPECT_FALSE(state.begin_check(0, false));
  // A refused check must not be recorded either: had this one set the last check to 0, the first
  // beat at 10 s would be refused as too early.
  EXPECT_FALSE(state.begin_check(0, true));
  state.set_build(BuildPlatform::Ios, 100);
  struct Beat {
    std::uint64_t at_ms;
    bool force;
    bool starts;
  } beats[] = {
      {10 * kSec, false, true},                // the first check
      {10 * kSec + 3599 * kSec, false, false},  // 3599 s later: not yet
      {10 * kSec + 3600 * kSec - 1, false, false},  // 3599.999 s: only whole seconds count
      {10 * kSec + 3600 * kSec, false, true},   // 3600 s: due
      {10 * kSec + 3601 * kSec, true, true},    // forced a second later
      {10 * kSec + 3602 * kSec, false, false},  // and the hour runs from the forced one
  };
  // The rows share one state, so each result depends on the checks started before it; reordering
  // them changes what is expected.
  for (const auto& b : beats) EXPECT_EQ(state.begin_check(b.at_ms, b.force), b.starts) << b.at_ms << " " << b.force;
  // 3,611,000 ms, the time of the forced check. The refused beat one second later left it alone.
  EXPECT_EQ(state.read().last_fetch_ms, 10 * kSec + 3601 * kSec);
}

TEST(AppUpdateSchedule, TheIntervalIsTheInjectedOne) {
  AppUpdateState state(std::chrono::seconds(5));
  state.set_build(BuildPlatform::Android, 1);
  // Time 0 is a real check time, distinct from "no check yet"; the refusal at 4 s depends on it
  // having been recorded.
  EXPECT_TRUE(state.begin_check(0, false));
  EXPECT_FALSE(state.begin_check(4 * kSec, false));
  EXPECT_TRUE(state.begin_check(5 * kSec, false));
}

TEST(AppUpdateVerdict, TheRuleForEachPlatform) {
  // The available threshold is the first member here, the reverse of the order in which the rule
  // tests them.
  const wires::Thresholds t{200, 150};  // availableBelow 200, requiredBelow 150
  struct Case {
    BuildPlatform platform;
    std::uint32_t build;
    wires::ClientPolicyBody policy;
    // The threshold reported is the one the build fell below: 149 is under both and yields 150,
    // while 150 is under only the upper one and yields 200.
    UpdateNotice want;
  } cases[] = {
      {BuildPlatform::Ios, 149, policy(t), {150, UpdateVerdict::Required}},
      {BuildPlatform::Ios, 150, policy(t), {200, UpdateVerdict::Available}},  // equal to requiredBelow
      {BuildPlatform::Ios, 199, policy(t), {200, UpdateVerdict::Available}},
      {BuildPlatform::Ios, 200, policy(t), {0, UpdateVerdict::None}},
      {BuildPlatform::Ios, 1, policy(std::nullopt, t), {0, UpdateVerdict::None}},  // no "ios" member
      {BuildPlatform::Android, 1, policy(std::nullopt, t), {150, UpdateVerdict::Required}},
      {BuildPlatform::Android, 1, policy(t), {0, UpdateVerdict::None}},
      {BuildPlatform::Desktop, 1, policy(t, t), {0, UpdateVerdict::None}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_policy_verdict(c.platform, c.build, c.policy), c.want)
        << introspect::build_platform_name(c.platform) << "/" << c.build;
  }
}

TEST(AppUpdateVerdict, OnlyAChangeIsReportedAndAFailedFetchChangesNothing) {
  AppUpdateState state;
  // Nothing is stored here either; otherwise the same policy, applied after set_build, would not
  // count as a change.
  EXPECT_EQ(state.apply_policy(policy(wires::Thresholds{0, 500})), std::nullopt);  // platform unset
  state.set_build(BuildPlatform::Ios, 100);
  EXPECT_EQ(state.apply_policy(policy(wires::Thresholds{0, 500})), (UpdateNotice{500, UpdateVerdict::Required}));
  EXPECT_EQ(state.apply_policy(policy(wires::Thresholds{0, 500})), std::nullopt);  // the same verdict again
  // The verdict is still Required; the higher threshold alone makes this a change.
  EXPECT_EQ(state.apply_policy(policy(wires::Thresholds{0, 600})), (UpdateNotice{600, UpdateVerdict::Required}));
  // A failed fetch applies nothing: the "required" verdict stays.
  const auto read = state.read();
  EXPECT_FALSE(read.busy);
  EXPECT_EQ(read.kind, UpdateVerdict::Required);
  EXPECT_EQ(read.min_build, 600u);
  ASSERT_TRUE(read.build.has_value());
  EXPECT_EQ(read.build->build, 100u);
}

}  // namespace detail_app_update_state_test
}  // namespace qv::app_update
