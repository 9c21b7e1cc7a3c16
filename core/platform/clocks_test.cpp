#include "core/platform/clocks.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Runs in a fresh copy of the test program so the first call is really the first.
TEST(MonotonicMs, StartsAtZeroAndNeverGoesBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (monotonic_ms() != 0) std::exit(1);
        std::uint64_t prev = 0;
        for (int i = 0; i < 200000; ++i) {
          const std::uint64_t now = monotonic_ms();
          if (now < prev) std::exit(2);
          prev = now;
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WallClock, SecondsAndMillisecondsAgree) {
  const std::uint64_t s0 = unix_now_secs();
  const std::uint64_t ms = core_unix_now_ms();
  const std::uint64_t s1 = unix_now_secs();
  EXPECT_GE(ms / 1000, s0);
  EXPECT_LE(ms / 1000, s1);
  EXPECT_GT(s0, 1'600'000'000u);
}

}  // namespace
}  // namespace qv
