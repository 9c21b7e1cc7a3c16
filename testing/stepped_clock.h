// A WaitClock that moves only when a test steps it. Sleepers wake on the step
// that reaches their deadline; between steps the test drives its io_context
// (poll) so every coroutine runs until it waits again.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/platform/wait_clock.h"
#include "core/platform/watch.h"

namespace qv::testing {

class SteppedClock final : public WaitClock {
 public:
  explicit SteppedClock(std::uint64_t mono_ms = 1'000, std::uint64_t unix_ms = 1'700'000'000'000)
      : unix_base_(unix_ms), mono_base_(mono_ms), mono_(mono_ms) {}

  std::uint64_t unix_ms() const override { return unix_base_ + (mono_.get() - mono_base_); }
  std::uint64_t mono_ms() const override { return mono_.get(); }
  boost::asio::awaitable<void> sleep_until(std::uint64_t deadline_ms) const override {
    for (;;) {
      auto sub = mono_.subscribe();
      if (sub.get() >= deadline_ms) co_return;
      if (co_await sub.changed() != platform::WatchWake::Changed) co_return;
    }
  }
  // Moves the clock forward and wakes the sleepers whose deadline it reached.
  void advance(std::uint64_t ms) { mono_.publish(mono_.get() + ms); }

 private:
  const std::uint64_t unix_base_;
  const std::uint64_t mono_base_;
  mutable platform::Watch<std::uint64_t> mono_;
};

}  // namespace qv::testing
