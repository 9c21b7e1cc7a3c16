// The core's clocks. Code that measures a timer or limit takes a `const Clock&`
// (default: system_clock()) so tests step time instead of waiting for it.
#pragma once

#include <cstdint>

namespace qv {

// Seconds since the Unix epoch (0 before it).
std::uint64_t unix_now_secs();
// Milliseconds since the Unix epoch (0 before it).
std::uint64_t core_unix_now_ms();
// Milliseconds since a process-wide epoch fixed at the first call. Never goes
// back; pauses while the machine sleeps.
std::uint64_t monotonic_ms();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t unix_ms() const = 0;
  virtual std::uint64_t mono_ms() const = 0;
};

// The real clocks above. Lives for the whole process.
const Clock& system_clock();

}  // namespace qv
