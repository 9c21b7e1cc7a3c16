#include "core/control_seal/seal_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::control_seal {
namespace {

constexpr std::string_view kOk = "";
constexpr std::string_view kReplay = "control-seal counter replay/reuse (already accepted)";
constexpr std::string_view kBelow = "control-seal counter is below the anti-replay window (replay/reuse)";
constexpr std::string_view kEvicted = "control-seal counter is at or below an evicted sid window (replay/reuse)";

wire::LaneId lane(std::uint8_t n) {
  wire::LaneId id{};
  id[0] = n;
  id[15] = 0xa0;  // never the all-zero lane
  return id;
}

struct Step {
  std::uint8_t lane;
  std::uint64_t counter;
  std::string_view refusal;  // empty: accepted
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Sixteen lanes: lane i at counter 100 + i, except `low` lanes at `low_top`.
std::vector<Step> fill_lanes(std::vector<std::uint8_t> low, std::uint64_t low_top) {
  std::vector<Step> steps;
  for (std::uint8_t i = 0; i < SealWindows::kMaxWindows; ++i) {
    const bool is_low = std::find(low.begin(), low.end(), i) != low.end();
    steps.push_back({i, is_low ? low_top : 100u + i, kOk});
  }
  return steps;
}

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SealWindows, AcceptsEachCounterOnceWithinTheWindow) {
  const Scenario scenarios[] = {
      {"out of order within the window",
       {{1, 5, kOk}, {1, 7, kOk}, {1, 6, kOk}, {1, 6, kReplay}, {1, 7, kReplay},
        {1, 100, kOk}, {1, 100, kReplay}, {1, 36, kBelow}, {1, 37, kOk}, {1, 37, kReplay}, {1, 7, kBelow}}},
      {"a jump of 64 or more forgets the old bits, not the window's floor",
       {{1, 1, kOk}, {1, 200, kOk}, {1, 137, kOk}, {1, 136, kBelow}, {1, 199, kOk}}},
      {"counter 0 is a counter like any other", {{1, 0, kOk}, {1, 0, kReplay}, {1, 1, kOk}, {1, 0, kReplay}}},
      {"lanes keep separate windows", {{1, 9, kOk}, {2, 9, kOk}, {2, 9, kReplay}, {1, 8, kOk}, {2, 8, kOk}}},
      {"a seventeenth lane evicts the lowest top and leaves it as the floor",
       concat(fill_lanes({5}, 3),
              {{16, 200, kOk},      // evicts lane 5 (top 3): floor 3
               {5, 3, kEvicted},    // lane 5 has no window now
               {5, 4, kOk},         // above the floor: a new window, evicting lane 0 (top 100)
               {5, 3, kReplay},     // its window counts the old floor as seen
               {0, 100, kEvicted},  // floor is now 100
               {0, 101, kOk}})},
      {"on a tie the first lowest window goes",
       concat(fill_lanes({2, 7}, 1),
              {{16, 300, kOk}, {7, 1, kReplay}, {2, 1, kEvicted}, {2, 2, kOk}})},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    SealWindows w;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      const Status got = w.accept(lane(s.lane), s.counter);
      const std::string text = got ? "" : got.error().text;
      EXPECT_EQ(text, s.refusal) << "step " << i << ": lane " << int(s.lane) << " counter " << s.counter;
      if (!got) EXPECT_EQ(got.error().kind, ErrorKind::VerificationFailed);
    }
  }
}

TEST(SealWindows, HighWaterIsTheLargestCounterAcceptedOrEvicted) {
  SealWindows w;
  EXPECT_EQ(w.high_water(), std::nullopt);
  EXPECT_FALSE(w.has_window(lane(1)));
  ASSERT_TRUE(w.accept(lane(1), 9));
  EXPECT_TRUE(w.has_window(lane(1)));
  EXPECT_EQ(w.high_water(), 9u);

  // Eviction keeps both the floor and the high-water mark.
  SealWindows full;
  for (std::uint8_t i = 0; i < SealWindows::kMaxWindows; ++i) ASSERT_TRUE(full.accept(lane(i), 500u + i));
  ASSERT_TRUE(full.accept(lane(99), 2));  // no floor yet; lane 0 (top 500) is evicted: floor 500
  ASSERT_TRUE(full.accept(lane(98), 600));  // evicts lane 99 (top 2); the floor stays 500
  EXPECT_FALSE(full.has_window(lane(0)));
  EXPECT_EQ(full.high_water(), 600u);
  EXPECT_EQ(full.accept(lane(99), 500).error().text, kEvicted);
}

}  // namespace
}  // namespace qv::control_seal
