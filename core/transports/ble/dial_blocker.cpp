/*
 * Applies the policy as a chain of early returns in which the first matching rule decides, so
 * their order is part of the policy.
 */
#include "core/transports/ble/dial_blocker.h"

namespace qv::ble {

DialBlock ble_dial_blocker(const DialFacts& f) {
  if (f.transfer_state == 3) return {DialVerdict::Pass, 0};
  if (f.forced) return {DialVerdict::Forced, f.tier};
  // The size test keeps a tier of 7 or more from reading past the array; such a tier ends up at
  // the purpose rules.
  if (f.tier < f.allowed.size() && f.allowed[f.tier]) return {DialVerdict::Pass, 0};
  if (f.tier == 5) return {DialVerdict::Blocked, 1};
  if (f.tier < 5) return {DialVerdict::Blocked, 0};
  // A device without a tier: the purpose and the visibility decide.
  if (f.purpose == 3) return f.visibility_mode == 1 ? DialBlock{DialVerdict::Blocked, 5} : DialBlock{};
  if (f.purpose > 3) return (f.visibility_flags & 0x100) == 0 ? DialBlock{DialVerdict::Blocked, 6} : DialBlock{};
  return (f.visibility_flags & 0x1) != 0 ? DialBlock{DialVerdict::Blocked, 4} : DialBlock{};
}

}  // namespace qv::ble
