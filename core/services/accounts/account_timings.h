// The bounds of the account link, one value so that tests can step them on
// a manual clock instead of waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv::accounts {

struct AccountTimings {
  // At most one self-heal re-registration per this many seconds.
  std::int64_t heal_interval_secs = 30;
  // How long signing out everywhere may spend on the server before it wipes anyway.
  std::chrono::milliseconds sign_out_budget{std::chrono::seconds(8)};
  // A presence ping this many seconds old or less still counts the server as live.
  std::int64_t live_window_secs = 60;
  // The most the server keeps for one recovery escrow; a fetched blob past it does not open.
  std::size_t escrow_cap_bytes = 4096;
  // The client policy is fetched at most once per this long (monotonic clock), unless forced.
  std::chrono::milliseconds policy_interval{std::chrono::seconds(3600)};
};

}  // namespace qv::accounts
