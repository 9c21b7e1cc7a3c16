/*
 * Checks the choice of BLE address and the hidden-target refusal against a registry filled in by
 * hand. The fixture writes one row, its alias, legs and radios straight into the locked state,
 * turning ages into timestamps on a clock the tests don't advance, so each age stays exact at the
 * limits.
 */
#include "core/services/discovery/pairing_ble_target.h"

#include <gtest/gtest.h>

#include "core/services/discovery/unified_registry.h"
#include "core/services/discovery/unified_registry_internal.h"
#include "testing/manual_clock.h"

namespace qv::discovery {
namespace detail_pairing_ble_target_test {

// Stored in lower case because lookups lower the token first.
constexpr std::string_view kToken = "00112233aabbccdd";

// One row for the token, with its BLE address and beacon leg set `beacon_age`
// ms ago, and the token's radios as given (address, first seen, last seen).
struct TargetFixture {
  qv::testing::ManualClock clock{1'700'000'000'000, 100'000};
  RegistryPorts ports;
  // Must stay below ports and clock: members are built in declaration order, and this one is
  // constructed from both.
  UnifiedRegistry reg{ports, clock};
  void set(std::int64_t beacon_age, std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> radios,
           bool hidden = false, bool on_lan = false) {
    reg.locked_state().with([&](auto& sp) {
      auto& s = *sp;
      const std::string key = "ble:" + std::string(kToken);
      UnifiedDeviceRow row;
      row.key = key;
      // The row's address is the same whatever radios are given.
      row.ble_addr = "AA";
      row.on_lan = on_lan;
      s.rows[key] = row;
      s.token_aliases[std::string(kToken)] = key;
      s.legs[key][kLegBeacon].since = static_cast<std::int64_t>(clock.mono_ms()) - beacon_age;
      if (hidden) s.hidden_keys.insert(key);
      for (const auto& [addr, first, last] : radios) {
        s.token_radios[std::string(kToken)][addr] = {static_cast<std::int64_t>(clock.mono_ms()) - first,
                                                     static_cast<std::int64_t>(clock.mono_ms()) - last};
      }
    });
  }
};

TEST(PairingBleTarget, FreshnessAndAmbiguity) {
  struct Case {
    const char* name;
    std::int64_t beacon_age;
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> radios;  // ages
    std::string want;  // the address, or the start of the error
  };
  // In the second case BB was last heard long after AA first appeared, so both count. In the third
  // BB's span overlaps AA's too, but 5'001 ms of silence rules it out first. In the last, 30'001
  // fails the strict beacon limit, and a radio heard 100 ms ago doesn't make up for it.
  const std::vector<Case> cases = {
      {"one fresh radio", 1'000, {{"AA", 9'000, 100}}, "AA"},
      {"two radios overlapping", 1'000, {{"AA", 9'000, 100}, {"BB", 8'000, 200}},
       "BLE device 00112233AABBCCDD is being advertised by 2 radios at once"},
      {"the other one silent for over 5 s", 1'000, {{"AA", 9'000, 100}, {"BB", 20'000, 5'001}}, "AA"},
      {"a beacon leg older than 30 s", 30'001, {{"AA", 40'000, 100}},
       "BLE device 00112233AABBCCDD is not in range (no fresh sighting within 30s); rescan and retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetFixture f;
    f.set(c.beacon_age, c.radios);
    auto r = pairing_ble_target(f.reg, "00112233AABBCCDD");  // case does not matter
    // The error repeats the token as the caller wrote it, hence the upper case in the expected
    // texts.
    EXPECT_TRUE((r ? *r : r.error().text).starts_with(c.want)) << (r ? *r : r.error().text);
  }
}

TEST(PairingBleTarget, AHiddenTargetIsRefusedUnlessItIsOnTheLan) {
  TargetFixture hidden;
  hidden.set(1'000, {}, true);
  auto refused = pair_target_hidden(hidden.reg, kToken);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "pair target hidden: the device is not visible to people nearby");
  // Differs from the refused target in the LAN flag alone, and the next one in not being marked
  // hidden.
  TargetFixture on_lan;
  on_lan.set(1'000, {}, true, true);
  EXPECT_FALSE(pair_target_hidden(on_lan.reg, kToken));
  TargetFixture shown;
  shown.set(1'000, {});
  EXPECT_FALSE(pair_target_hidden(shown.reg, kToken));
}

}  // namespace detail_pairing_ble_target_test
}  // namespace qv::discovery
