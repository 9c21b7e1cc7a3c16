// What the simulated-medium benches share: moving the cores' virtual clock
// in 50 ms steps until a condition holds, and letting the cores' threads
// finish a setup's or teardown's work while the timer is paused.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "testing/ble_cores.h"

namespace qv::bench {

// Steps the clock while `done` does not hold, counting the steps; false when
// it never held within 4,000 steps.
template <class P>
bool step_medium_until(qv::testing::BleCores& cores, std::uint64_t& steps, P done) {
  for (int i = 0; i < 4'000; ++i) {
    if (done()) return true;
    cores.clock().advance(50);
    ++steps;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return done();
}

// With the timer paused: process CPU counts every thread, so without it one
// case's teardown would be billed to the next one's start.
inline void settle_medium() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace qv::bench
