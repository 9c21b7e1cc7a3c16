// Waits for something another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace qv::testing {

// Polls `pred` until it holds; false when it still does not after about
// 60 s, a guard against a hung test, never a timing bound: on a machine at
// a load of hundreds another process may take many seconds to act.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace qv::testing
