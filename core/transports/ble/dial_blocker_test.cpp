/*
 * Checks the policy function with a table in which each row gives the facts and the exact verdict
 * and reason expected. Several rows satisfy more than one rule, so they pin the order of the rules
 * as well as their results.
 */
#include "core/transports/ble/dial_blocker.h"

#include <gtest/gtest.h>

namespace qv::ble {
namespace {

TEST(BleDialBlocker, RulesInOrder) {
  const std::array<bool, 7> kTrusted{true, true, true, false, false, false, false};
  struct Case {
    const char* name;
    DialFacts facts;
    DialBlock want;
  };
  // Fields a row leaves out keep their `DialFacts` defaults, such as tier 6 and no allowed tiers.
  // An empty expected value means Pass with reason 0. The first row is also forced, which shows
  // that a running transfer is tested before that.
  const Case cases[] = {
      {"a running transfer passes whatever else", {.forced = true, .tier = 4, .transfer_state = 3}, {}},
      {"forced carries the tier", {.forced = true, .tier = 4}, {DialVerdict::Forced, 4}},
      {"an allowed tier passes", {.tier = 1, .allowed = kTrusted}, {}},
      {"tier 5 is blocked with reason 1", {.tier = 5, .allowed = kTrusted}, {DialVerdict::Blocked, 1}},
      {"a tier below 5 not allowed: reason 0", {.tier = 3, .allowed = kTrusted}, {DialVerdict::Blocked, 0}},
      {"contacts-only session hello", {.tier = 6, .allowed = kTrusted, .visibility_mode = 1, .purpose = 3},
       {DialVerdict::Blocked, 5}},
      {"session hello for everyone", {.tier = 6, .allowed = kTrusted, .visibility_mode = 0, .purpose = 3}, {}},
      {"suspended, a later purpose", {.tier = 6, .visibility_flags = 0, .purpose = 4}, {DialVerdict::Blocked, 6}},
      {"not suspended, a later purpose", {.tier = 6, .visibility_flags = 0x100, .purpose = 4}, {}},
      {"hidden, an early purpose", {.tier = 6, .visibility_flags = 0x1, .purpose = 1}, {DialVerdict::Blocked, 4}},
      {"visible, an early purpose", {.tier = 6, .visibility_flags = 0, .purpose = 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ble_dial_blocker(c.facts), c.want);
  }
}

}  // namespace
}  // namespace qv::ble
