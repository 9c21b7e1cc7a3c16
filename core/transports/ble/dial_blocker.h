// The link policy that says whether a BLE conversation with a peer may go on:
// a verdict (pass, blocked with a reason code, or forced) from the peer's
// tier, the allowed tiers, the visibility state, a running transfer and the
// purpose. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>

namespace qv::ble {

enum class DialVerdict : std::uint8_t { Pass = 0, Blocked = 2, Forced = 3 };

struct DialFacts {
  bool forced = false;
  std::uint8_t tier = 6;                // 0 same-account, 1 friend, 2 paired; 3..6 device classes, 6 none
  std::array<bool, 7> allowed{};        // one flag per tier value
  std::uint16_t visibility_flags = 0;   // bit 0 not nearby-visible, bit 8 not suspended
  std::uint8_t visibility_mode = 0;     // 0 everyone, 1 contacts-only, 2 off
  std::uint8_t transfer_state = 1;      // 3: an accepted transfer runs
  std::uint8_t purpose = 0;
};

struct DialBlock {
  DialVerdict verdict = DialVerdict::Pass;
  std::uint8_t reason = 0;  // with Blocked; the tier with Forced
  friend bool operator==(const DialBlock&, const DialBlock&) = default;
};

DialBlock ble_dial_blocker(const DialFacts& f);

}  // namespace qv::ble
