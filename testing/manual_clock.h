// A clock that moves only when a test says so.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform/clocks.h"

namespace qv::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t unix_ms = 1'700'000'000'000, std::uint64_t mono_ms = 1'000)
      : unix_(unix_ms), mono_(mono_ms) {}
  std::uint64_t unix_ms() const override { return unix_.load(); }
  std::uint64_t mono_ms() const override { return mono_.load(); }
  // Moves both clocks forward.
  void advance(std::uint64_t ms) { unix_ += ms; mono_ += ms; }
  // Sets the wall clock alone (for example back by an hour).
  void set_unix_ms(std::uint64_t ms) { unix_ = ms; }

 private:
  std::atomic<std::uint64_t> unix_;
  std::atomic<std::uint64_t> mono_;
};

}  // namespace qv::testing
