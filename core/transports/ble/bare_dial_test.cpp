/*
 * Checks how BareDialTables picks a candidate for a sighted token, limits repeated dials and
 * forgets old entries. Each test fills the maps by hand and passes times as offsets from kT0, so
 * nothing waits on a real clock. on_sighting chooses and records a dial, dial_ended reports one
 * that produced nothing, and prune ages the maps.
 */
#include "core/transports/ble/bare_dial.h"

#include <gtest/gtest.h>

namespace qv::ble {
namespace {

constexpr std::uint64_t kT0 = 1'700'000'000'000;

TEST(BareDial, PicksTheClosestRssiThenTheStrongerAndTriesEachOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int32_t>> adverts;
    std::optional<std::string> chosen;
  };
  // Against the sighting at -50, -58 differs by 8 and -53 by 3, so "near" wins; -56 and -44 both
  // differ by 6, so the stronger -44 wins; -61 differs by 11 and is out.
  const std::vector<Case> cases = {
      {"differences 3 and 8", {{"far", -58}, {"near", -53}}, "near"},
      {"equal differences: the stronger", {{"weak", -56}, {"strong", -44}}, "strong"},
      {"outside the window", {{"x", -61}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BareDialTables t;
    for (const auto& [k, r] : c.adverts) t.candidates[k] = {r, kT0};
    EXPECT_EQ(t.on_sighting(0xAA, -50, kT0), c.chosen);
  }
}

TEST(BareDial, ACandidateDialedForAnotherTokenLosesForFifteenSeconds) {
  for (const auto& [age, chosen] : {std::pair{14'000ull, std::string("fresh")}, std::pair{16'000ull, std::string("busy")}}) {
    SCOPED_TRACE(age);
    BareDialTables t;
    // Both candidates are stamped at the sighting time, so only the dialed entry ages. "busy"
    // matches the RSSI exactly and would win but for its dial for 0xBB.
    t.candidates["busy"] = {-50, kT0 + age};
    t.candidates["fresh"] = {-55, kT0 + age};
    t.dialed["busy"] = {0xBB, kT0};
    EXPECT_EQ(t.on_sighting(0xAA, -50, kT0 + age), chosen);
  }
}

TEST(BareDial, AFourthTryWaitsForTheEntryToRestart) {
  BareDialTables t;
  for (const char* k : {"a", "b", "c", "d"}) t.candidates[k] = {-50, kT0};
  for (int i = 0; i < 3; ++i) {
    auto k = t.on_sighting(0xAA, -50, kT0);
    ASSERT_TRUE(k);
    ASSERT_TRUE(t.dial_ended(*k, kT0));  // its dial produced nothing
  }
  // Three tries leave at least one of the four candidates undialed, so the refusal comes from the
  // try limit.
  EXPECT_EQ(t.on_sighting(0xAA, -50, kT0 + 1), std::nullopt);
  for (const char* k : {"a", "b", "c", "d"}) t.candidates[k] = {-50, kT0 + 60'000};
  EXPECT_TRUE(t.on_sighting(0xAA, -50, kT0 + 60'000));
}

TEST(BareDial, PruneAndCaps) {
  BareDialTables t;
  t.candidates["edge"] = {-50, kT0};
  t.candidates["old"] = {-50, kT0 - 1};
  // At the prune, "young" is 59,999 ms old and stays, while "aged" is exactly 60,000 and goes.
  t.dialed["young"] = {1, kT0 - 59'999 + 15'000};
  t.dialed["aged"] = {1, kT0 - 60'000 + 15'000};
  t.sightings["aged"] = 1;
  t.prune(kT0 + 15'000);
  EXPECT_TRUE(t.candidates.contains("edge"));
  EXPECT_FALSE(t.candidates.contains("old"));
  EXPECT_TRUE(t.dialed.contains("young"));
  EXPECT_FALSE(t.dialed.contains("aged"));
  EXPECT_FALSE(t.sightings.contains("aged"));
  // The 33rd dialed candidate evicts the oldest.
  BareDialTables c;
  for (int i = 0; i < 33; ++i) {
    c.candidates["k" + std::to_string(i)] = {-50, kT0};
    c.tokens.clear();
    ASSERT_TRUE(c.on_sighting(static_cast<std::uint64_t>(i), -50, kT0 + static_cast<std::uint64_t>(i)));
  }
  EXPECT_EQ(c.dialed.size(), kBareDialedCap);
  EXPECT_FALSE(c.dialed.contains("k0"));
  // A key whose dial failed without being a candidate is remembered.
  EXPECT_FALSE(c.dial_ended("nobody", kT0 + 40));
  EXPECT_TRUE(c.failed.contains("nobody"));
}

}  // namespace
}  // namespace qv::ble
