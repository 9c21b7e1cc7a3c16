// One start of a clip's transfer per item, however many connections FETCH it
// at once: the first runs the start, the others wait for its outcome, and a
// finished outcome (success or its failure) is handed to new FETCHes for a
// while without starting again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/platform/clocks.h"
#include "desktop/clipboard/fpipc/fp_clip_source.h"
#include "desktop/clipboard/fpipc/fp_timings.h"

namespace qv::desktop::fpipc {

class FpStartLatch {
 public:
  explicit FpStartLatch(const FileProviderTimings& timings, const Clock& clock = system_clock())
      : memory_ms_(timings.latch_memory_ms), wait_ms_(timings.latch_wait_ms), clock_(clock) {}

  // Runs `start` for `id` unless another connection runs it or has run it
  // recently; gives that start's outcome. A wait for another connection's
  // start ends after the wait bound with "that transfer did not start within
  // {} s", which then stands for the item like a failed start.
  FpResult<void> start(const std::string& id, const std::function<FpResult<void>()>& start);

  // Wakes the waiters so they look at the clock again (a test that stepped it).
  void wake();

  // How many connections wait for another one's start now (for a test that
  // must know a FETCH reached its wait before it steps or releases).
  std::size_t waiting();

 private:
  struct State {
    enum class Kind { Pending, Done, Failed } kind = Kind::Pending;
    std::string message;
    std::uint64_t at_ms = 0;
  };
  void sweep(std::uint64_t now);

  std::uint64_t memory_ms_;
  std::uint64_t wait_ms_;
  const Clock& clock_;
  std::mutex mu_;  // "fp ipc latch lock"
  std::condition_variable cv_;
  std::map<std::string, State> states_;
  std::size_t waiting_ = 0;
};

}  // namespace qv::desktop::fpipc
