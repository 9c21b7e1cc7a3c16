// A clock that can also be waited on. Code whose waits are bounded (a peer's
// answer, a user's choice) reads "now" and sleeps until a deadline through one
// of these, so a test steps time instead of waiting for it.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/platform/clocks.h"

namespace qv {

class WaitClock : public Clock {
 public:
  // Completes once mono_ms() has reached `deadline_ms` (at once when it has),
  // or when the awaiting coroutine is cancelled. Never fails.
  virtual boost::asio::awaitable<void> sleep_until(std::uint64_t deadline_ms) const = 0;
};

// The system clocks, slept on with a steady timer. Lives for the whole process.
const WaitClock& system_wait_clock();

}  // namespace qv
